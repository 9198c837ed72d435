#include "app/core/files/atomic_file.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace quil {
namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesWholeFileWithPrivateModes) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/a/b");
    const QString target = folder + QStringLiteral("/data.json");
    AtomicFile::write(target, target + QStringLiteral(".pending"), "first");
    AtomicFile::write(target, target + QStringLiteral(".pending"), "second");
    EXPECT_EQ(readAll(target), QByteArray("second"));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".pending")));
}

TEST(AtomicFileTest, CrashBeforeRenameLeavesTheOldFileWhole) {
    QTemporaryDir dir;
    const QString target = dir.path() + QStringLiteral("/journal.json");
    AtomicFile::write(target, target + QStringLiteral(".pending"), "old content");
    AtomicFile::setBeforeRenameHookForTests([](const QString& pending) {
        EXPECT_EQ(readAll(pending), QByteArray("new content"));
        throw StateError(QStringLiteral("crash"));
    });
    EXPECT_THROW(AtomicFile::write(target, target + QStringLiteral(".pending"), "new content"), StateError);
    AtomicFile::setBeforeRenameHookForTests({});
    EXPECT_EQ(readAll(target), QByteArray("old content"));
}

TEST(AtomicFileTest, FailureCarriesTheOsErrorNumber) {
    QTemporaryDir dir;
    const QString blocker = dir.path() + QStringLiteral("/file");
    AtomicFile::write(blocker, blocker + QStringLiteral(".p"), "x");
    // A folder path that runs through a regular file cannot be made.
    const QString target = blocker + QStringLiteral("/sub/data");
    try {
        AtomicFile::write(target, target + QStringLiteral(".p"), "y");
        FAIL();
    } catch (const FileSystemException& e) {
        EXPECT_EQ(e.osErrorNumber(), ENOTDIR);
    }
}

}  // namespace
}  // namespace quil
