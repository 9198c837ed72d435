#include "tunnel-helper/peer_verifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "tunnel-helper/pidfd.h"
#include "tunnel-helper/quil_helper_identity.h"

namespace quil::helper {
namespace {

// The running client is the same process running the same file as when it was checked, and
// nothing may have attached to it since.
std::optional<std::string> stillTheSame(const VerifiedPeer& peer) {
    if (!Pidfd::sendSignal(peer.pidfd->get(), 0)) {
        return "the process has ended";
    }
    if (ProcessInspection::executable(peer.pid) != peer.executable) {
        return "the process runs another executable";
    }
    if (ProcessInspection::startTime(peer.pid) != peer.startTime) {
        return "the process id belongs to another process";
    }
    if (auto traced = ProcessInspection::traced(peer.pid)) {
        return traced;
    }
    return ProcessInspection::attachable(peer.pid);
}

}  // namespace

std::optional<PeerCredentials> PeerVerifier::credentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid};
}

std::expected<VerifiedPeer, std::string> PeerVerifier::verify(
    const PeerCredentials& peer, const std::string& requirement) const {
    VerifiedPeer verified;
    verified.pid = peer.pid;
    verified.uid = peer.uid;
    verified.pidfd = std::make_shared<UniqueFd>(Pidfd::open(peer.pid));
    const auto start = ProcessInspection::startTime(peer.pid);
    if (!verified.pidfd->valid() || !start) {
        return std::unexpected(std::string("the process has ended"));
    }
    verified.startTime = *start;

    const auto exeLink = "/proc/" + std::to_string(peer.pid) + "/exe";
    char path[PATH_MAX];
    const auto pathLength = ::readlink(exeLink.c_str(), path, sizeof path - 1);
    if (pathLength <= 0) {
        return std::unexpected(std::string("its executable cannot be named"));
    }
    const std::string executablePath(path, static_cast<std::size_t>(pathLength));
    auto executable = TrustedFile::open(exeLink, TrustedFile::FinalLink::followProcLink,
                                        m_policy.maxExecutableBytes, m_policy.trust,
                                        executablePath);
    if (!executable) {
        return std::unexpected("executable " + executablePath + ": " + executable.error());
    }
    struct stat running {};
    struct stat named {};
    // The signature lies beside the path; it vouches for the running file only while that path
    // still leads to it (a deleted or replaced executable has no signature of its own).
    if (::fstat(executable->get(), &running) != 0 || ::lstat(executablePath.c_str(), &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
        return std::unexpected("executable " + executablePath + ": no longer at its path");
    }
    verified.executable = {running.st_dev, running.st_ino};

    for (auto refusal :
         {ProcessInspection::traced(peer.pid), ProcessInspection::attachable(peer.pid),
          ProcessInspection::loaderEnvironment(peer.pid),
          ProcessInspection::executableMappings(peer.pid, m_policy.trust)}) {
        if (refusal) {
            return std::unexpected(std::move(*refusal));
        }
    }

    const auto signaturePath = QuilHelperIdentity::signaturePath(executablePath);
    const auto signature =
        TrustedFile::read(signaturePath, m_policy.maxSignatureBytes, m_policy.trust);
    if (!signature) {
        return std::unexpected("signature " + signaturePath.string() + ": " + signature.error());
    }
    if (!m_identity.satisfiesDescriptor(executable->get(), *signature, requirement)) {
        return std::unexpected("executable " + executablePath + ": not signed as the app");
    }
    // Still the same living process running the same file: it did not exit, exec or get traced
    // while the files were read.
    if (auto changed = stillTheSame(verified)) {
        return std::unexpected(std::move(*changed));
    }
    return verified;
}

std::optional<std::string> PeerVerifier::sender(const VerifiedPeer& peer, const ucred& sender,
                                                const FileTrust& trust) {
    if (sender.pid <= 0) {
        return std::string("a frame without the sender's credentials");
    }
    if (sender.pid != peer.pid || sender.uid != peer.uid) {
        return "a frame sent by process " + std::to_string(sender.pid) + ", not the checked client";
    }
    if (auto changed = stillTheSame(peer)) {
        return changed;
    }
    // A tracer may have come and gone since the last call, or the process changed its own code.
    return ProcessInspection::executableMappings(peer.pid, trust);
}

}  // namespace quil::helper
