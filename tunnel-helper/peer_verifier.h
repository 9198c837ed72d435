#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tunnel-helper/process_inspection.h"
#include "tunnel-helper/trusted_file.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

class QuilHelperIdentity;

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = 0;  // the effective user id at connect time
};

// What the client check holds of a client: its files may be named by the client itself, so
// every one is opened under these limits.
struct PeerPolicy {
    FileTrust trust;
    std::uint64_t maxExecutableBytes = 64 * 1024 * 1024;
    std::uint64_t maxSignatureBytes = 64 * 1024;
};

// A client that passed the check: the process (pinned by a pidfd) and the executable it ran
// then. Each frame it sends is bound to it again (`PeerVerifier::sender`).
struct VerifiedPeer {
    pid_t pid = -1;
    uid_t uid = 0;
    std::shared_ptr<UniqueFd> pidfd;
    FileIdentity executable;
    std::uint64_t startTime = 0;
};

// Checks the process at the other end of a socket: who it runs as, whose code it runs, and
// whether that code could have been changed since it was loaded (a tracer, a dumpable process,
// loader variables, files that anyone but root could have written, code in anonymous memory or
// written over). The process is pinned with a pidfd before
// anything is read and checked again afterwards, so a process that exits or execs meanwhile
// cannot hand its id to unchecked code.
class PeerVerifier {
public:
    // `identity` must outlive this object.
    PeerVerifier(const QuilHelperIdentity& identity, PeerPolicy policy)
        : m_identity(identity), m_policy(std::move(policy)) {}

    static std::optional<PeerCredentials> credentials(int socket);
    // The verified client, or why it was refused.
    std::expected<VerifiedPeer, std::string> verify(const PeerCredentials& peer,
                                                    const std::string& requirement) const;
    // Why a frame that the kernel says `sender` sent may not be served, or none: only the
    // verified process itself, still alive, running the same executable untraced and
    // non-dumpable, with code only from files `trust` admits as they were loaded, is served.
    static std::optional<std::string> sender(const VerifiedPeer& peer, const ucred& sender,
                                             const FileTrust& trust);

private:
    const QuilHelperIdentity& m_identity;
    PeerPolicy m_policy;
};

}  // namespace quil::helper
