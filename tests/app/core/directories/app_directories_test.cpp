/*
 * Runs AppDirectories against temporary folders and checks the returned paths, the folders made on
 * disk and their owner-only mode.
 */
#include "app/core/directories/app_directories.h"

#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

TEST(AppDirectoriesTest, TheWorkingFolderIsTheSupportFolderAndIsCreated) {
    QTemporaryDir dir;
    // Neither "support" nor "quil" exists yet, so missing parents have to be made too.
    const auto support = dir.filePath(QStringLiteral("support/quil"));
    const auto directories = AppDirectories::buildIn(support, dir.path());
    // The first and third fields are the same path; the second is passed through as given.
    EXPECT_EQ(directories, (Directories{support, dir.path(), support}));
    EXPECT_TRUE(QDir(support).exists());
    EXPECT_EQ(test::fileMode(support), 0700);
}

TEST(AppDirectoriesTest, TheDatabaseFolderIsMadeInsideTheSupportFolder) {
    QTemporaryDir dir;
    const auto path = AppDirectories::databaseDirectoryIn(dir.filePath(QStringLiteral("a")));
    EXPECT_EQ(path, dir.filePath(QStringLiteral("a/quil-database")));
    EXPECT_TRUE(QDir(path).exists());
    EXPECT_EQ(test::fileMode(path), 0700);
}

TEST(AppDirectoriesTest, AFolderThatCannotBeMadeIsAFileSystemError) {
    QTemporaryDir dir;
    // A plain file stands where a parent folder is needed, so creation fails whatever rights the
    // user running the test has.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(AppDirectories::buildIn(blocker.fileName() + QStringLiteral("/x"), dir.path()), FileSystemException);
    EXPECT_THROW(AppDirectories::databaseDirectoryIn(blocker.fileName()), FileSystemException);
}

}  // namespace
}  // namespace quil
