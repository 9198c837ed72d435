#pragma once

#include "host/link_handover.h"
#include "tunnel-helper/unique_fd.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

namespace quil::host {

// Which start of the program is the user's one app. The app's journals, caches and preferences
// each assume one writer, so one process at a time may run over a data folder: the one holding
// the lock on "instance.lock" in it, taken before anything is written there and held until the
// process ends (the system lets go of it when the process dies, however it dies). Where the user
// has a runtime folder, the app also listens on the hand-over socket, and every later start hands
// it its request there (its link, if any, and "show your window") and ends; the socket is looked
// at first, so a start finds the user's app even over another data folder. Made in `main` before
// the application object; lives for the whole run.
class AppInstance {
public:
    enum class Role {
        app,          // this start is the app
        handedOver,   // the running app took the request
        notTaken,     // an app listens but did not take the request
        unreachable,  // the data folder is held by an app this start has no way to reach
    };

    static constexpr auto kLockFile = "instance.lock";

    // Claims the app's place for this start, or hands `link` (or a plain request to show the
    // window) to the app that holds it. `socket` is the hand-over socket, none without a runtime
    // folder; `dataFolder` is made (0700) when missing.
    static AppInstance claim(const std::optional<std::filesystem::path>& socket,
                             const std::filesystem::path& dataFolder, const std::optional<QString>& link,
                             int waitMs = link_handover::kReceiptWaitMs);

    Role role() const { return m_role; }
    // False for an app that could not lock its data folder (no folder, no locks on its file
    // system): it runs all the same, as it did before there was a lock.
    bool holdsDataFolder() const { return m_lock.valid(); }
    // The app's listener for later starts, once; null without a socket, or for another role.
    std::unique_ptr<LinkListener> takeListener() { return std::move(m_listener); }

private:
    AppInstance() = default;

    Role m_role = Role::app;
    helper::UniqueFd m_lock;
    std::unique_ptr<LinkListener> m_listener;
};

}  // namespace quil::host
