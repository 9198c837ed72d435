#include "app/core/files/private_folder.h"

#include "app/core/error/app_error.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

using test::fileMode;

class PrivateFolderTest : public ::testing::Test {
protected:
    QString path(const char* relative) const {
        return m_dir.filePath(QString::fromLatin1(relative));
    }
    QTemporaryDir m_dir;
};

TEST_F(PrivateFolderTest, MakesTheMissingChainPrivateAndClosesAnOpenFolder) {
    PrivateFolder::ensure(path("a/b/c"), QStringLiteral("Creation failed"));
    for (const char* made : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(fileMode(path(made)), 0700) << made;
    }

    // A folder an earlier version made readable by everyone is closed; the parents it sits in are
    // the user's business and stay as they are.
    ASSERT_TRUE(QDir().mkpath(path("open/inner")));
    test::setFileMode(path("open"), 0755);
    test::setFileMode(path("open/inner"), 0755);
    PrivateFolder::ensure(path("open/inner"), QStringLiteral("Creation failed"));
    EXPECT_EQ(fileMode(path("open/inner")), 0700);
    EXPECT_EQ(fileMode(path("open")), 0755);

    // A shared folder named by mistake (the temporary folder itself) stays open to its users.
    ASSERT_TRUE(QDir().mkpath(path("shared")));
    test::setFileMode(path("shared"), 01777);
    PrivateFolder::ensure(path("shared"), QStringLiteral("Creation failed"));
    EXPECT_EQ(fileMode(path("shared")), 01777);
}

TEST_F(PrivateFolderTest, AFileInTheWayFailsWithTheCallersText) {
    QFile blocker(path("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const QString& target : {path("file"), path("file/below")}) {
        try {
            PrivateFolder::ensure(target, QStringLiteral("Cannot create the database folder"));
            ADD_FAILURE() << target.toStdString();
        } catch (const FileSystemException& error) {
            EXPECT_TRUE(
                error.message().startsWith(QStringLiteral("Cannot create the database folder")))
                << error.message().toStdString();
        }
    }
}

}  // namespace
}  // namespace quil
