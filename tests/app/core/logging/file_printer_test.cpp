/*
 * Checks what the file printer leaves on disk: the layout of an entry, when the file is opened,
 * when lines get there, and which permissions the file and its folder have. Each test has a
 * temporary folder of its own and reads the file back through a second handle, often while the
 * printer still holds it open. Printing appends, so text that was there before the first record
 * stays, and a file emptied from outside is filled again from its start.
 */
#include "app/core/logging/file_printer.h"

#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

LogRecord recordAt(LogLevel level, const QString& message) {
    LogRecord record;
    record.level = level;
    record.loggerName = QStringLiteral("bootstrap");
    record.message = message;
    record.time = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 3, 120));
    record.micros = 120000;
    return record;
}

// The marker tells a file that cannot be opened from one that is merely empty.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class FilePrinterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in the order of
    // declaration.
    QString path = dir.filePath(QStringLiteral("app.log"));
};

TEST_F(FilePrinterTest, WritesTheHeaderTheErrorAndTheTraceOnLinesOfTheirOwn) {
    auto record = recordAt(LogLevel::warning, QStringLiteral("could not save"));
    record.error = ErrorPtr::make(StateError(QStringLiteral("disk full")));
    record.trace = StackTrace::current();
    {
        // The printer is destroyed before the file is read, so that the info line, which comes
        // last and is not flushed here, has been written by then.
        FilePrinter printer(path);
        printer.onLog(record);
        printer.onLog(recordAt(LogLevel::info, QStringLiteral("initializing [app info]")));
    }
    // The error and the trace get lines without a header, and the next entry starts on a fresh
    // line after the trace.
    const QByteArray expected = "09:05:03.120 - [W] bootstrap: could not save\n"
                                "StateError: disk full\n" +
                                record.trace.toString().toUtf8() +
                                "\n"
                                "09:05:03.120 - [I] bootstrap: initializing [app info]\n";
    EXPECT_EQ(contents(path).toStdString(), expected.toStdString());
}

TEST_F(FilePrinterTest, OpensTheFileOnTheFirstRecordWithoutEmptyingIt) {
    FilePrinter printer(path);
    // Making the printer does not create the file. That leaves room for the block below to write
    // it first, and the record must then land after that text.
    EXPECT_FALSE(QFile::exists(path));
    {
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier\n");
    }
    printer.onLog(recordAt(LogLevel::warning, QStringLiteral("w")));
    EXPECT_EQ(contents(path), "earlier\n09:05:03.120 - [W] bootstrap: w\n");
}

TEST_F(FilePrinterTest, WarningsReachTheDiskAtOnce) {
    path = dir.filePath(QStringLiteral("logs/app.log"));  // a folder not made yet
    FilePrinter printer(path);
    printer.onLog(recordAt(LogLevel::error, QStringLiteral("about to fail")));
    // Read with the printer still open and no flush call, so the line can only be there if the
    // record itself pushed it out.
    EXPECT_EQ(contents(path), "09:05:03.120 - [E] bootstrap: about to fail\n");
}

TEST_F(FilePrinterTest, TheFileAndItsFolderAreTheUsersAlone) {
    // A new file in a new folder, and one an earlier version left readable by everyone.
    const QString fresh = dir.filePath(QStringLiteral("logs/app.log"));
    {
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    }
    test::setFileMode(path, 0644);
    // The first target needs its folder and file made. The second already exists with mode 0644
    // and has to be narrowed to 0600.
    for (const QString& target : {fresh, path}) {
        FilePrinter printer(target);
        printer.onLog(recordAt(LogLevel::info, QStringLiteral("i")));
        printer.flush();
        EXPECT_EQ(test::fileMode(target), 0600) << target.toStdString();
    }
    EXPECT_EQ(test::fileMode(dir.filePath(QStringLiteral("logs"))), 0700);
}

TEST_F(FilePrinterTest, AMessageThatSpansLinesStaysOnItsEntrysLine) {
    // After the break the message looks like an entry of its own. Escaped, it stays within the
    // warning's header line, and the error is the only other line.
    auto record = recordAt(LogLevel::warning,
                           QStringLiteral("value: a\n09:00:00.000 - [E] forged: b\x1b[2J"));
    record.error = ErrorPtr::make(StateError(QStringLiteral("disk full")));
    EXPECT_EQ(
        FilePrinter::format(record),
        (QStringList{
            QStringLiteral(
                "09:05:03.120 - [W] bootstrap: value: a\\n09:00:00.000 - [E] forged: b\\x1B[2J"),
            QStringLiteral("StateError: disk full")}));
}

TEST_F(FilePrinterTest, EmptyingTheOpenFileLeavesNoGapOfNulBytes) {
    FilePrinter printer(path);
    printer.onLog(recordAt(LogLevel::warning, QStringLiteral("before the start-up emptied the file")));
    // The printer keeps its handle across the resize. Writing on from the old offset would fill
    // the space before it with NUL bytes; appending goes to the current end, which is now 0.
    ASSERT_TRUE(QFile::resize(path, 0));
    printer.onLog(recordAt(LogLevel::warning, QStringLiteral("after")));
    EXPECT_EQ(contents(path), "09:05:03.120 - [W] bootstrap: after\n");
}

TEST_F(FilePrinterTest, AnUnwritableFileLosesItsLinesSilently) {
    // A folder cannot be opened as a file for writing. The second record shows that a failed first
    // attempt does not make later ones throw.
    FilePrinter intoFolder(dir.path());
    EXPECT_NO_THROW(intoFolder.onLog(recordAt(LogLevel::warning, QStringLiteral("lost"))));
    EXPECT_NO_THROW(intoFolder.onLog(recordAt(LogLevel::warning, QStringLiteral("lost again"))));
}

}  // namespace
}  // namespace quil
