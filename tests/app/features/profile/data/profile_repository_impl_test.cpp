/*
 * Drives a profile repository against a real database and real files in a temporary folder, with a
 * fake core that records the options, paths and file modes it is handed. Content goes in through
 * addLocal or offlineUpdate, and the tests then compare the stored record, the folder listing and
 * what the core saw. Failures are checked the same way: the active record has to stay as it was
 * and no temporary file may remain. The fixture calls init first, since the content folder has to
 * exist before content can be written, and runTask turns the coroutine calls into blocking ones.
 */
#include "app/features/profile/data/profile_repository_impl.h"

#include "app/core/db/db.h"
#include "app/core/http/download_http_client.h"
#include "app/features/profile/data/profile_dao.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quil {
namespace {

using test::runTask;
using ActiveValue = Result<std::optional<ProfileEntity>, ProfileFailure>;

// The fragment after # is percent-encoded and serves as the name when nothing else supplies one:
// "First%20Node" is stored as "First Node".
const QString kContent = QStringLiteral("vless://u@example.com:443#First%20Node");

UserOverride modeOverride(const QString& name) {
    return UserOverride{.version = 1, .name = name, .isAutoUpdateDisable = true,
                        .enableWarp = false, .enableFragment = false};
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class ProfileRepositoryImplTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, and the members are ready before this body
    // runs. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
    // constructor.
    ProfileRepositoryImplTest() {
        EXPECT_TRUE(runTask(repository->init()).has_value());
    }

    std::shared_ptr<ProfileRepositoryImpl> make() {
        auto client = std::make_shared<DownloadHttpClient>(QStringLiteral("QuilVPN/1"), clock);
        return std::make_shared<ProfileRepositoryImpl>(ProfileRepositoryImpl::Parts{
            .dao = dao,
            .paths = paths,
            .core = core,
            .options = std::make_shared<ConfigOptionRepository>([]() {
                // The MTU is set by hand so that a test can recognise these options when they
                // arrive at the core; warp stays at its default, which is off.
                SingboxConfigOption options;
                options.mtu = 9000;
                return options;
            }),
            .parser = std::make_shared<ProfileParser>(clock),
            .expander = std::make_shared<RemoteLineExpander>(client, []() { return false; }),
        });
    }

    // Takes the first value of the watch stream, which is the present state. A failure sits in the
    // outer Result, while "no active profile" is a success holding an empty optional.
    ActiveValue active() { return runTask(repository->watchActiveProfile().first()); }
    // Call this only once a profile has been added: the EXPECT does not stop the test, and the
    // value is dereferenced twice afterwards.
    ProfileEntity activeRecord() {
        auto value = active();
        EXPECT_TRUE(value.has_value() && value->has_value());
        return **value;
    }
    QStringList profileFolder() const {
        return QDir(paths.directory()).entryList(QDir::Files, QDir::Name);
    }

    test::FakeClock clock;
    // Declared ahead of the resolver and the database because both take their paths from it, and
    // destroyed after them.
    QTemporaryDir folder;
    // Content lives below "work" while the database gets the root of the temporary folder, so
    // database files do not show up in profileFolder().
    ProfilePathResolver paths{folder.filePath(QStringLiteral("work"))};
    std::shared_ptr<Db> db = std::make_shared<Db>(Db::Options{folder.path(), {}, {}});
    std::shared_ptr<ProfileDao> dao = std::make_shared<ProfileDao>(db);
    std::shared_ptr<test::FakeProfileCoreService> core =
        std::make_shared<test::FakeProfileCoreService>();
    // Has to stay the last member: make() reads clock, paths, dao and core, and members are
    // initialised in the order of their declaration.
    std::shared_ptr<ProfileRepositoryImpl> repository = make();
};

TEST_F(ProfileRepositoryImplTest, FirstContentBecomesTheOnlyActiveLocalProfileWithItsFile) {
    EXPECT_EQ(active(), ActiveValue(std::nullopt));

    ASSERT_TRUE(runTask(repository->addLocal(kContent, modeOverride(QStringLiteral("Mode A")))));

    const ProfileEntity record = activeRecord();
    EXPECT_EQ(record.type(), ProfileType::local);
    EXPECT_TRUE(record.active());
    EXPECT_EQ(record.name(), QStringLiteral("Mode A"));
    // Content without header lines gives an empty JSON object here, not an absent value.
    EXPECT_EQ(record.profileOverride(), QStringLiteral("{}"));
    EXPECT_EQ(record.userOverride(), modeOverride(QStringLiteral("Mode A")));
    EXPECT_EQ(QUuid::fromString(record.id()).version(), QUuid::Random);

    EXPECT_EQ(profileFolder(), QStringList{record.id() + QStringLiteral(".json")})
        << "the profile file stays, the temporary file goes";
    // The "converted:" prefix comes from the fake core, so the stored file is the core's output
    // and not the raw text given to addLocal. getRawConfig has to return that same stored text.
    EXPECT_EQ(readFile(paths.file(record.id())), QStringLiteral("converted:") + kContent);
    EXPECT_EQ(runTask(repository->getRawConfig(record.id())), QStringLiteral("converted:") + kContent);
    EXPECT_EQ(core->configPaths, QStringList{paths.file(record.id())});
    ASSERT_EQ(core->options.size(), 1u) << "options go in before the parse";
    EXPECT_EQ(core->options[0].mtu, 9000);
    EXPECT_FALSE(core->options[0].warp.enable);
}

TEST_F(ProfileRepositoryImplTest, UpdateKeepsTheRecordAndItsHeadersAndRewritesTheFile) {
    // With no user override, the profile-title header wins over the name in the fragment, so the
    // record is called "Titled" and not "First Node".
    const QString first = QStringLiteral("#profile-title: Titled\n#enable-warp: true\n") + kContent;
    ASSERT_TRUE(runTask(repository->addLocal(first, std::nullopt)));
    const ProfileEntity before = activeRecord();
    EXPECT_EQ(before.name(), QStringLiteral("Titled"));
    // Moves the time the parser is given, so that lastUpdate can be told apart before and after
    // the update.
    clock.advance(std::chrono::hours(1));

    // This text has no header lines, so the headers found after the update can come only from the
    // stored record.
    const QString second = QStringLiteral("trojan://p@example.net:443#Second");
    // copyWith changes a copy in memory and keeps the id, by which offlineUpdate finds the stored
    // row.
    const auto changed = before.copyWith({.userOverride = modeOverride(QStringLiteral("Mode B"))});
    ASSERT_TRUE(runTask(repository->offlineUpdate(changed, second)));

    const ProfileEntity after = *runTask(repository->getById(before.id())).value();
    EXPECT_EQ(after.id(), before.id());
    EXPECT_TRUE(after.active());
    EXPECT_EQ(after.name(), QStringLiteral("Mode B"));
    EXPECT_EQ(after.populatedHeaders(), before.populatedHeaders()) << "stored headers are reused";
    EXPECT_EQ(after.profileOverride(), before.profileOverride())
        << "the stored enable-warp header still switches WARP on";
    EXPECT_NE(after.lastUpdate(), before.lastUpdate());
    EXPECT_EQ(after.userOverride(), modeOverride(QStringLiteral("Mode B")));
    EXPECT_EQ(readFile(paths.file(before.id())), QStringLiteral("converted:") + second);
    EXPECT_EQ(profileFolder(), QStringList{before.id() + QStringLiteral(".json")});
    // The base options leave warp off, the new user override has enableWarp false and the new text
    // has no header, so a true value here must stem from the stored enable-warp header.
    EXPECT_TRUE(core->options.back().warp.enable) << "the profile's override is merged in";
}

// Masks away the file type and keeps the permission, setuid, setgid and sticky bits: a folder with
// st_mode 040700 gives 0700, a regular file with 0100600 gives 0600. If stat fails, the zeroed
// struct makes the result 0 and the EXPECT reports the path.
unsigned modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Content files carry server credentials: owner-only files in an owner-only folder, also where
// an older run left the folder open or a crash left a temporary file behind.
TEST_F(ProfileRepositoryImplTest, ContentFilesAreTheOwnersAloneInAnOwnerOnlyFolder) {
    // The constructor's init has already made the folder, so opening it to 0755 checks that a
    // second init tightens an existing folder as well as creating a new one.
    ASSERT_EQ(::chmod(QFile::encodeName(paths.directory()).constData(), 0755), 0);
    ASSERT_TRUE(runTask(repository->init()));
    EXPECT_EQ(modeOf(paths.directory()), 0700u);

    ASSERT_TRUE(runTask(repository->addLocal(kContent, modeOverride(QStringLiteral("Mode A")))));
    const ProfileEntity record = activeRecord();
    // Placed at the very path the update will use for this id, so the update meets an existing
    // file and cannot rely on creating it with the right mode.
    QFile leftover(paths.tempFile(record.id()));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    // Set explicitly because the mode of a newly created file depends on the umask of the process.
    ASSERT_EQ(::chmod(QFile::encodeName(leftover.fileName()).constData(), 0644), 0);
    ASSERT_TRUE(runTask(repository->offlineUpdate(
        record.copyWith({.userOverride = modeOverride(QStringLiteral("Mode B"))}), kContent)));

    // The fake core notes the modes while it handles the content, as the temporary file is gone
    // once the call returns. The first entry belongs to addLocal and the second to the update that
    // found the 0644 leftover.
    EXPECT_EQ(core->tempFileModes, (std::vector<unsigned>{0600, 0600}));
    EXPECT_EQ(core->folderModes, (std::vector<unsigned>{0700, 0700}));
    EXPECT_EQ(profileFolder(), QStringList{record.id() + QStringLiteral(".json")});
}

TEST_F(ProfileRepositoryImplTest, UpdateWithoutUserOverrideWarnsAndClearsIt) {
    ASSERT_TRUE(runTask(repository->addLocal(kContent, modeOverride(QStringLiteral("Mode A")))));
    const ProfileEntity before = activeRecord();

    // Has to exist before the update runs, or the warning would not be captured.
    test::LogCapture log;
    // The override is a nested optional: an empty outer level means "leave the field alone", while
    // a filled outer level with an empty inner one means "clear it". std::in_place builds the
    // second form.
    ASSERT_TRUE(runTask(repository->offlineUpdate(
        before.copyWith(
            {.userOverride = std::optional<std::optional<UserOverride>>(std::in_place)}), kContent)));
    // Compared with a whole captured line, so level, source and message have to match letter for
    // letter.
    EXPECT_TRUE(log.lines().contains(QStringLiteral(
        "Warning|ProfileRepositoryImpl|Updaing profile content with \"userOverride\" == null")))
        << log.lines().join(u'\n').toStdString();
    const ProfileEntity after = activeRecord();
    EXPECT_EQ(after.userOverride(), std::nullopt);
    EXPECT_EQ(after.name(), QStringLiteral("First Node")) << "named after its content again";
}

// What the caller sees when a step of validation fails; `wrapped` for addLocal.
ProfileFailure innerOf(const ProfileFailure& failure) {
    // addLocal reports a validation failure as an unexpected failure whose error holds the real
    // ProfileFailure; this unwraps that one level.
    EXPECT_EQ(failure.kind(), ProfileFailure::Kind::unexpected);
    const auto* inner = failure.error().as<ProfileFailure>();
    EXPECT_NE(inner, nullptr);
    // Falls back to the outer failure so that the caller's comparisons fail normally instead of
    // dereferencing null.
    return inner ? *inner : failure;
}

TEST_F(ProfileRepositoryImplTest, RefusedContentLeavesTheActiveRecordAndNoTemporaryFile) {
    ASSERT_TRUE(runTask(repository->addLocal(kContent, modeOverride(QStringLiteral("Mode A")))));
    const ProfileEntity before = activeRecord();
    const QString beforeFile = readFile(paths.file(before.id()));

    struct Case {
        const char* name;
        std::optional<QString> refuseOptions;
        std::optional<QString> refuseContent;
        QString message;
    };
    // One case has the core refuse the options, the other the content; in both, the core's message
    // has to reach the caller unchanged.
    const std::vector<Case> cases{
        {"options", QStringLiteral("ERROR bad options"), std::nullopt,
         QStringLiteral("ERROR bad options")},
        {"content", std::nullopt, QStringLiteral("ERROR unknown outbound"),
         QStringLiteral("ERROR unknown outbound")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both refusals are assigned in each round, so the second case also clears the options
        // refusal left by the first.
        core->refuseOptions = c.refuseOptions;
        core->refuseContent = c.refuseContent;

        auto added = runTask(repository->addLocal(QStringLiteral("vless://x@h:1#X"),
                                                  modeOverride(QStringLiteral("Mode X"))));
        ASSERT_FALSE(added);
        const ProfileFailure inner = innerOf(added.error());
        EXPECT_EQ(inner.kind(), ProfileFailure::Kind::invalidConfig);
        EXPECT_EQ(inner.configMessage(), c.message);

        // Unlike addLocal, offlineUpdate hands back the invalidConfig failure itself, without a
        // wrapper.
        auto updated = runTask(repository->offlineUpdate(
            before.copyWith({.userOverride = modeOverride(QStringLiteral("Mode Y"))}),
            QStringLiteral("vless://y@h:1#Y")));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), ProfileFailure::invalidConfig(c.message));

        // Compares the whole record, so neither the refused "Mode X" profile nor the "Mode Y"
        // change may have reached the active row.
        EXPECT_EQ(activeRecord(), before);
        // Looking up an id that is not stored is a success with an empty optional, not a failure.
        EXPECT_FALSE(runTask(repository->getById(QStringLiteral("missing"))).value().has_value());
        const QStringList files = profileFolder();
        EXPECT_TRUE(files.filter(QStringLiteral(".tmp")).isEmpty()) << files.join(u' ').toStdString();
    }
    core->refuseContent.reset();
    core->refuseOptions.reset();
    EXPECT_EQ(readFile(paths.file(before.id())), beforeFile)
        << "the fake core writes nothing it refused";
}

TEST_F(ProfileRepositoryImplTest, OptionsThatCannotBeMergedAreInvalidConfig) {
    // Neither path exists, which does not matter: "mtu" is a string where a number is needed, so
    // the merge fails before the core is called.
    auto result = runTask(repository->validateConfig(paths.file(QStringLiteral("a")),
                                                     paths.tempFile(QStringLiteral("a")),
                                                     QStringLiteral("{\"mtu\":\"x\"}")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProfileFailure::Kind::invalidConfig);
    // A merge failure carries a ConfigOptionFailure and no message, whereas a refusal by the core
    // carries its message.
    EXPECT_NE(result.error().configOptionFailure().as<ConfigOptionFailure>(), nullptr);
    EXPECT_EQ(result.error().configMessage(), std::nullopt);
    EXPECT_TRUE(core->options.empty()) << "nothing reaches the core";
}

TEST_F(ProfileRepositoryImplTest, UpdateOfAnUnknownProfileOrOfAnotherKindIsNotFound) {
    ASSERT_TRUE(runTask(repository->addLocal(kContent, std::nullopt)));
    const ProfileEntity stored = activeRecord();

    // Two ways to miss: an id with no row, and a remote profile whose id belongs to a row stored
    // as local.
    const auto unknown = ProfileEntity::local({QStringLiteral("no-such-id"), true, QStringLiteral("N"),
                                               QDateTime::currentDateTime(), {}, {}, {}});
    const auto remote = ProfileEntity::remote({stored.id(), true, QStringLiteral("R"),
                                               QStringLiteral("https://example.com/sub"),
                                               QDateTime::currentDateTime()});
    for (const auto& profile : {unknown, remote}) {
        // notFound arrives as a thrown ProfileFailure and not in the returned Result, so a normal
        // return counts as a test failure.
        try {
            (void)runTask(repository->offlineUpdate(profile, kContent));
            ADD_FAILURE() << "expected notFound for " << profile.toString().toStdString();
        } catch (const ProfileFailure& failure) {
            EXPECT_EQ(failure.kind(), ProfileFailure::Kind::notFound);
        }
    }
    EXPECT_EQ(activeRecord(), stored);
}

TEST_F(ProfileRepositoryImplTest, InitMakesTheFolderAgainAndAMissingFileIsUnexpected) {
    // Undoes the init of the constructor, so the read below fails on the file system and the later
    // init has to create the folder anew.
    ASSERT_TRUE(QDir(paths.directory()).removeRecursively());
    auto missing = runTask(repository->getRawConfig(QStringLiteral("gone")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ProfileFailure::Kind::unexpected);
    EXPECT_NE(missing.error().error().as<FileSystemException>(), nullptr);

    ASSERT_TRUE(runTask(repository->init()));
    EXPECT_TRUE(QDir(paths.directory()).exists());
}

TEST_F(ProfileRepositoryImplTest, UnwritableTemporaryFileFailsAddLocal) {
    // Without the folder the temporary file cannot be created, so addLocal fails before a row is
    // stored.
    ASSERT_TRUE(QDir(paths.directory()).removeRecursively());
    auto added = runTask(repository->addLocal(kContent, std::nullopt));
    ASSERT_FALSE(added);
    // Two layers are expected here: the wrapper of addLocal, then an unexpected failure that holds
    // the FileSystemException.
    const ProfileFailure inner = innerOf(added.error());
    EXPECT_EQ(inner.kind(), ProfileFailure::Kind::unexpected);
    EXPECT_NE(inner.error().as<FileSystemException>(), nullptr);
    EXPECT_EQ(active(), ActiveValue(std::nullopt));
}

}  // namespace
}  // namespace quil
