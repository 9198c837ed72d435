/*
 * Checks which role a start of the program is given when it claims a socket and a data folder: the
 * app itself, a start that handed its request over, or one that can do neither. The tests keep a
 * first claim alive, make later ones against it and compare the roles, so the lifetime of each
 * claim object matters. Where a request is handed over, the first claim's listener must be serving
 * on this thread's event loop while the later start runs on another.
 */
#include "host/app_instance.h"

#include "tests/support/event_loop_wait.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace quil::host {
namespace {

using namespace std::chrono_literals;
using Role = AppInstance::Role;

const QString kLink = QStringLiteral("quilvpn://activate#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

class AppInstanceTest : public ::testing::Test {
protected:
    std::filesystem::path socket() const { return *link_handover::socketPath(runtime.path().toLocal8Bit().constData()); }
    std::filesystem::path dataFolder(const char* name = "data") const {
        return std::filesystem::path(home.path().toStdString()) / name / "Quil VPN";
    }

    // A later start, claiming from a thread of its own while the event loop serves the app.
    Role startWhileServing(std::optional<std::filesystem::path> socket, const std::filesystem::path& folder,
                           std::optional<QString> link = std::nullopt) {
        std::optional<Role> role;
        // The claim is a temporary, so whatever it holds is released on that thread at once and
        // just the role comes back.
        std::thread start([&] { role = AppInstance::claim(socket, folder, link, 5000).role(); });
        test::spinUntil([&] { return role.has_value(); }, 10s);
        start.join();
        return *role;
    }

    QTemporaryDir runtime;
    QTemporaryDir home;
};

TEST_F(AppInstanceTest, WithoutARuntimeFolderTheDataFolderLockDecides) {
    auto first = AppInstance::claim(std::nullopt, dataFolder(), std::nullopt);
    EXPECT_EQ(first.role(), Role::app);
    EXPECT_TRUE(first.holdsDataFolder());
    // Without a socket path there is nothing to listen on, although this start is the app.
    EXPECT_EQ(first.takeListener(), nullptr);
    const QString lockFile = QString::fromStdString((dataFolder() / AppInstance::kLockFile).string());
    EXPECT_EQ(test::fileMode(QString::fromStdString(dataFolder().string())), 0700);
    EXPECT_EQ(test::fileMode(lockFile) & 0777, 0600);

    // The claim in first is still alive and holds the folder. With no socket there is nowhere to
    // send a request, so a link does not change the answer.
    EXPECT_EQ(AppInstance::claim(std::nullopt, dataFolder(), std::nullopt).role(), Role::unreachable);
    EXPECT_EQ(AppInstance::claim(std::nullopt, dataFolder(), kLink).role(), Role::unreachable);
    EXPECT_EQ(AppInstance::claim(std::nullopt, dataFolder("other"), std::nullopt).role(), Role::app)
        << "another data folder is another app's";

    // The lock goes with the app's process, never with a file left behind.
    first = AppInstance::claim(std::nullopt, dataFolder("elsewhere"), std::nullopt);
    // Assigning to first released its hold on the data folder and left the lock file in place. The
    // next claim therefore succeeds because the lock is free, not because the file is missing.
    ASSERT_TRUE(QFile::exists(lockFile));
    EXPECT_EQ(AppInstance::claim(std::nullopt, dataFolder(), std::nullopt).role(), Role::app);
}

TEST_F(AppInstanceTest, LaterStartsOfTheUserHandTheirRequestToTheApp) {
    auto app = AppInstance::claim(socket(), dataFolder(), std::nullopt);
    ASSERT_EQ(app.role(), Role::app);
    EXPECT_TRUE(app.holdsDataFolder());
    auto listener = app.takeListener();
    ASSERT_TRUE(listener);
    QStringList received;
    listener->serve([&](const QString& request) { received << request; });

    EXPECT_EQ(startWhileServing(socket(), dataFolder()), Role::handedOver);
    EXPECT_EQ(startWhileServing(socket(), dataFolder(), kLink), Role::handedOver);
    EXPECT_EQ(startWhileServing(socket(), dataFolder("other")), Role::handedOver)
        << "one app per user, whatever folder the start was given";
    // The starts ran one after another, so the order is certain. A start without a link arrives as
    // an empty request.
    EXPECT_EQ(received, (QStringList{QString(), kLink, QString()}));
}

TEST_F(AppInstanceTest, AnAppWithoutASocketStillKeepsLaterStartsOut) {
    // Started where there was no runtime folder: it holds the data folder, listens nowhere.
    auto app = AppInstance::claim(std::nullopt, dataFolder(), std::nullopt);
    ASSERT_EQ(app.role(), Role::app);

    // The data folder is already held by an app that listens nowhere, so this start can neither
    // become the app nor reach it.
    auto later = AppInstance::claim(socket(), dataFolder(), std::nullopt);
    EXPECT_EQ(later.role(), Role::unreachable);
    EXPECT_EQ(later.takeListener(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(socket())) << "no socket claimed for a start that ends";
}

}  // namespace
}  // namespace quil::host
