#include "app/core/logging/file_printer.h"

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

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class FilePrinterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("app.log"));
};

TEST_F(FilePrinterTest, WritesTheHeaderTheErrorAndTheTraceOnLinesOfTheirOwn) {
    auto record = recordAt(LogLevel::warning, QStringLiteral("could not save"));
    record.error = ErrorPtr::make(StateError(QStringLiteral("disk full")));
    record.trace = StackTrace::current();
    {
        FilePrinter printer(path);
        printer.onLog(record);
        printer.onLog(recordAt(LogLevel::info, QStringLiteral("initializing [app info]")));
    }
    const QByteArray expected = "09:05:03.120 - [W] bootstrap: could not save\n"
                                "StateError: disk full\n" +
                                record.trace.toString().toUtf8() +
                                "\n"
                                "09:05:03.120 - [I] bootstrap: initializing [app info]\n";
    EXPECT_EQ(contents(path).toStdString(), expected.toStdString());
}

TEST_F(FilePrinterTest, OpensTheFileOnTheFirstRecordWithoutEmptyingIt) {
    FilePrinter printer(path);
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
    FilePrinter printer(path);
    printer.onLog(recordAt(LogLevel::error, QStringLiteral("about to fail")));
    EXPECT_EQ(contents(path), "09:05:03.120 - [E] bootstrap: about to fail\n");
}

TEST_F(FilePrinterTest, EmptyingTheOpenFileLeavesNoGapOfNulBytes) {
    FilePrinter printer(path);
    printer.onLog(recordAt(LogLevel::warning, QStringLiteral("before the start-up emptied the file")));
    ASSERT_TRUE(QFile::resize(path, 0));
    printer.onLog(recordAt(LogLevel::warning, QStringLiteral("after")));
    EXPECT_EQ(contents(path), "09:05:03.120 - [W] bootstrap: after\n");
}

TEST_F(FilePrinterTest, AnUnwritableFileLosesItsLinesSilently) {
    FilePrinter intoFolder(dir.path());
    EXPECT_NO_THROW(intoFolder.onLog(recordAt(LogLevel::warning, QStringLiteral("lost"))));
    EXPECT_NO_THROW(intoFolder.onLog(recordAt(LogLevel::warning, QStringLiteral("lost again"))));
}

}  // namespace
}  // namespace quil
