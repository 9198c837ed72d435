#pragma once

#include "host/update_install/install_failure.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quil::host {

class RootFolder;

// Installs an update archive of the user's over an installation, as root. The archive is reached
// without being opened and opened once it proved a regular file (no link in its last place, no
// FIFO, no device), and at most the length the app checked is copied from that one descriptor
// into a staging folder of root's inside the installation, hashed as it is copied: whatever the
// user does to its file afterwards, only the checked bytes are read again. Every member of that
// copy is checked before anything is written; the files are written into the staging folder and
// moved into place only once all of them unpacked and nothing in their way refuses, so a failure
// installs nothing. The staging folder goes on every path but a kill, which no handler catches;
// each run first removes what killed runs left, passing by the folders of runs still at work.
class UpdateInstaller {
public:
    struct Request {
        std::filesystem::path archive;
        std::uint64_t length = 0;
        std::string sha256;  // lower-case hex, as the app checked it with the release's signature
    };

    // `installation` and `stop` (raised by a signal: the install ends before anything moves)
    // must outlive this.
    UpdateInstaller(const RootFolder& installation, const std::atomic<bool>& stop)
        : m_installation(installation), m_stop(stop) {}

    std::expected<void, InstallFailure> install(const Request& request) const;

private:
    const RootFolder& m_installation;
    const std::atomic<bool>& m_stop;
};

}  // namespace quil::host
