/*
 * Finds the interface for an IPv4 address by running the route tool with its output on a pipe and
 * picking the device name out of the text. interfaceFor waits for the tool to exit within the
 * limit, then drains the pipe through readOutput and hands the text to parseDevice.
 */
#include "tunnel-helper/route_query.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "tunnel-helper/tunnel_network_error.h"
#include "tunnel-helper/unique_fd.h"
#include "tunnel-helper/worker_process.h"

namespace quil::helper {
namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void conflict() {
    throw TunnelNetworkError(TunnelNetworkErrorKind::routeConflict);
}

// What the tool wrote, up to the cap; it has ended, so the pipe holds all there is.
std::string readOutput(int fd) {
    std::string output;
    char buffer[1024];
    while (output.size() < RouteQuery::kMaxOutputBytes) {
        // A zero timeout takes only what is already there: if another process still held the write
        // end, a plain read could wait for an end of file that does not come.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) {
            break;
        }
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwErrno("read");
        }
        if (count == 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    // The last read can pass the cap: 8000 bytes held plus 1024 read give 9024, cut here to 8192.
    output.resize(std::min(output.size(), RouteQuery::kMaxOutputBytes));
    return output;
}

}  // namespace

std::string RouteQuery::interfaceFor(const std::string& address) const {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    UniqueFd outputRead(ends[0]);
    UniqueFd outputWrite(ends[1]);
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        throwErrno("open");
    }
    auto tool = WorkerProcess::launch(
        {m_settings.tool, {"-o", "-4", "route", "get", address}, {}, input.get(), outputWrite.get()},
        [] {});
    // While this process keeps its own write end open, the pipe cannot report end of file to
    // readOutput.
    outputWrite.reset();
    if (!tool->waitForExit(m_settings.limit)) {
        // Destroying the process object kills and reaps it.
        conflict();
    }
    if (tool->exitStatus() != 0) {
        conflict();
    }
    const auto device = parseDevice(readOutput(outputRead.get()));
    if (!device) {
        conflict();
    }
    return *device;
}

std::optional<std::string> RouteQuery::parseDevice(std::string_view output) {
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            std::string name;
            // In "... dev eth0 uid 0" this returns eth0; a line that ends in "dev" yields no name
            // and the search moves to the next line.
            if (word == "dev" && words >> name) {
                return name;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quil::helper
