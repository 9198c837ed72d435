#include "host/app_instance.h"

#include "app/core/error/app_error.h"
#include "app/core/files/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace quil::host {

namespace {

using helper::UniqueFd;

// The data folder's lock for this process; invalid when another process holds it (`held`) or
// when it cannot be had at all.
UniqueFd lockDataFolder(const std::filesystem::path& folder, bool& held) {
    held = false;
    if (folder.empty()) {
        return UniqueFd();
    }
    try {
        PrivateFolder::ensure(QString::fromStdString(folder.string()), QStringLiteral("cannot make the data folder"));
    } catch (const AppError&) {
        return UniqueFd();
    }
    // Never inherited: a child outliving the app must not keep its place.
    UniqueFd lock(::open((folder / AppInstance::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        return lock;
    }
    int result;
    do {
        result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        held = errno == EWOULDBLOCK;
        lock.reset();
    }
    return lock;
}

}  // namespace

AppInstance AppInstance::claim(const std::optional<std::filesystem::path>& socket,
                               const std::filesystem::path& dataFolder, const std::optional<QString>& link,
                               int waitMs) {
    AppInstance instance;
    bool held = false;
    // Taken under the socket folder's lock where there is a socket: a start that finds no
    // listener and the data folder free binds the socket before the next start looks.
    const auto becomeApp = [&instance, &held, &dataFolder]() {
        instance.m_lock = lockDataFolder(dataFolder, held);
        return !held;
    };
    if (socket) {
        auto claimed = LinkListener::claim(*socket, link ? link->toStdString() : std::string(), becomeApp,
                                           &LinkListener::kernelPeerUid, waitMs);
        switch (claimed.outcome) {
            case link_handover::Outcome::delivered:
                instance.m_role = Role::handedOver;
                return instance;
            case link_handover::Outcome::refused:
                instance.m_role = Role::notTaken;
                return instance;
            case link_handover::Outcome::noInstance:
                instance.m_listener = std::move(claimed.listener);
                break;
        }
    } else {
        becomeApp();
    }
    if (held) {
        instance.m_role = Role::unreachable;
    }
    return instance;
}

}  // namespace quil::host
