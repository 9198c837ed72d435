#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quil::helper {

class QuilHelperIdentity;

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = 0;  // the effective user id at connect time
};

// Checks the process at the other end of a socket: who it runs as and whose code it runs.
// The process is pinned with a pidfd before its executable is read and the pidfd is checked
// again afterwards, so a process that exits meanwhile cannot hand its id to unchecked code.
class PeerVerifier {
public:
    // `identity` must outlive this object.
    explicit PeerVerifier(const QuilHelperIdentity& identity) : m_identity(identity) {}

    static std::optional<PeerCredentials> credentials(int socket);
    // Whether the peer's executable (the bytes it runs, with its ".sig" sibling) meets the
    // requirement text, and the peer was alive throughout the check.
    bool satisfies(const PeerCredentials& peer, const std::string& requirement) const;

private:
    const QuilHelperIdentity& m_identity;
};

}  // namespace quil::helper
