#include "tunnel-helper/peer_verifier.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/pidfd.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

std::optional<PeerCredentials> PeerVerifier::credentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid};
}

bool PeerVerifier::satisfies(const PeerCredentials& peer, const std::string& requirement) const {
    UniqueFd pidfd(Pidfd::open(peer.pid));
    if (!pidfd.valid()) {
        return false;
    }
    const auto exeLink = "/proc/" + std::to_string(peer.pid) + "/exe";
    UniqueFd executable(::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC));
    char path[PATH_MAX];
    const auto pathLength = ::readlink(exeLink.c_str(), path, sizeof path - 1);
    if (!executable.valid() || pathLength <= 0) {
        return false;
    }
    const auto content = HelperFiles::readDescriptor(executable.get());
    const auto signature = HelperFiles::read(
        QuilHelperIdentity::signaturePath(std::string(path, static_cast<std::size_t>(pathLength))));
    if (!content || !signature || !m_identity.satisfies(*content, *signature, requirement)) {
        return false;
    }
    // Still the same living process: its id was not recycled while the files were read.
    return Pidfd::sendSignal(pidfd.get(), 0);
}

}  // namespace quil::helper
