/*
 * Checks the start-up step that readies the app's and the core's log files. The first tests call
 * init directly on folders in different states and look at the contents and permissions left
 * behind, or at the failure returned. A further test goes through the container, where the same
 * work runs behind a provider and a failure arrives as an exception instead of a result. The last
 * one covers when two failures count as equal.
 */
#include "app/core/logging/log_repository_impl.h"

#include "app/core/logging/log_failure_error.h"
#include "app/core/logging/log_repository_provider.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_link.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

// A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// An unreadable file gives the marker, so comparing with "" also proves that the file exists.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class LogRepositoryImplTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Passed as the containers' scheduler in the provider test.
    test::FakeClock clock;
};

TEST_F(LogRepositoryImplTest, LeavesBothFilesExistingAndEmpty) {
    const LogPathResolver paths(dir.path());
    writeFile(paths.appFile(), "old run\n");
    // Only the app file exists at this point, so this run has one file to empty and one to create.
    auto result = test::runTask(LogRepositoryImpl(paths).init());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(readFile(paths.appFile()), "");
    EXPECT_EQ(readFile(paths.coreFile()), "");

    // The second run covers the other half: a core file with content must be emptied as well.
    writeFile(paths.coreFile(), "core lines\n");
    ASSERT_TRUE(test::runTask(LogRepositoryImpl(paths).init()).has_value());
    EXPECT_EQ(readFile(paths.coreFile()), "");
}

TEST_F(LogRepositoryImplTest, TheFilesAndTheirFolderAreTheUsersAlone) {
    struct Case {
        const char* name;
        bool leftOpenBefore;
    };
    // The fresh folder does not exist before init. The other one is prepared with wider modes, so
    // init has to tighten what it finds and not just create things with the right modes.
    for (const Case c : {Case{"fresh", false}, Case{"left open by an earlier run", true}}) {
        const QString folder = dir.filePath(QString::fromLatin1(c.name));
        const LogPathResolver paths(folder);
        if (c.leftOpenBefore) {
            ASSERT_TRUE(QDir().mkpath(folder));
            writeFile(paths.appFile(), "old run\n");
            writeFile(paths.coreFile(), "old core\n");
            test::setFileMode(folder, 0755);
            test::setFileMode(paths.appFile(), 0644);
            test::setFileMode(paths.coreFile(), 0644);
        }
        ASSERT_TRUE(test::runTask(LogRepositoryImpl(paths).init()).has_value());
        EXPECT_EQ(test::fileMode(folder), 0700) << c.name;
        EXPECT_EQ(test::fileMode(paths.appFile()), 0600) << c.name;
        EXPECT_EQ(test::fileMode(paths.coreFile()), 0600) << c.name;
    }
}

TEST_F(LogRepositoryImplTest, CreatesAMissingWorkingFolder) {
    // Neither a nor b exists, so both levels have to be made.
    const LogPathResolver paths(dir.filePath(QStringLiteral("a/b")));
    ASSERT_TRUE(test::runTask(LogRepositoryImpl(paths).init()).has_value());
    EXPECT_TRUE(QFile::exists(paths.appFile()));
    EXPECT_TRUE(QFile::exists(paths.coreFile()));
}

TEST_F(LogRepositoryImplTest, AFolderThatCannotBeMadeIsAnUnexpectedFailure) {
    // A plain file stands where a parent folder would be needed, so the folder below it cannot be
    // created.
    const auto blocker = dir.filePath(QStringLiteral("file"));
    writeFile(blocker, "x");
    auto result = test::runTask(LogRepositoryImpl(LogPathResolver(blocker + QStringLiteral("/logs"))).init());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), FailureKind::unexpected);
    // The cast gives a null pointer for an error of another type, so this checks the type of the
    // wrapped error.
    EXPECT_NE(result.error().error().as<FileSystemException>(), nullptr);
    EXPECT_TRUE(result.error().toString().startsWith(QStringLiteral("LogFailure.unexpected(error: FileSystemException")));
}

TEST_F(LogRepositoryImplTest, TheCellReadiesTheFilesOrFailsWithTheLogFailure) {
    // Both containers below share this fake. Its setup count is read after the first one has built
    // the repository.
    const auto fakeCore = std::make_shared<test::FakeCoreLink>();
    const auto core = coreLinkProvider.overrideWithValue(fakeCore);
    {
        Container container({.overrides = {appDirectoriesProvider.overrideWithValue(
                                               Directories{dir.path(), dir.path(), dir.path()}),
                                           core},
                             .scheduler = &clock});
        // The directories are resolved before the repository is asked for, in both containers.
        test::runTask(container.future(appDirectoriesProvider).task());
        auto repository = test::runTask(container.future(logRepositoryProvider).task());
        EXPECT_NE(repository, nullptr);
        // Making the log files makes the core service, without setting the core up.
        EXPECT_TRUE(container.exists(nimbrelCoreServiceProvider));
        EXPECT_EQ(fakeCore->setupCalls, 0);
        EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("box.log"))));
    }
    const auto blocker = dir.filePath(QStringLiteral("file"));
    writeFile(blocker, "x");
    const auto workingDir = blocker + QStringLiteral("/logs");
    // A new container is needed because its directories differ: they now lie below a plain file,
    // so making the log folder fails.
    Container container({.overrides = {appDirectoriesProvider.overrideWithValue(
                                           Directories{workingDir, dir.path(), workingDir}),
                                       core},
                         .scheduler = &clock});
    test::runTask(container.future(appDirectoriesProvider).task());
    // What init returns as a failed result is thrown by the provider's task, wrapped in an error
    // type.
    EXPECT_THROW(test::runTask(container.future(logRepositoryProvider).task()), LogFailureError);
}

TEST(LogFailureTest, EqualWhenErrorsAreDeeplyEqualAndTracesMatch) {
    const auto trace = StackTrace::current();
    const auto a = LogFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("x"))), trace);
    // A separate error object with the same text as the one in a, so equality has to compare
    // contents and not addresses.
    const auto b = LogFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("x"))), trace);
    const auto c = LogFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("y"))), trace);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // The very same error with an empty trace is still unequal, so the trace counts too.
    EXPECT_FALSE(a == LogFailure::unexpected(a.error(), StackTrace()));
}

}  // namespace
}  // namespace quil
