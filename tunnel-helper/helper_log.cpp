/*
 * Writes prefixed lines to standard error or to a replaceable sink, with one mutex guarding both
 * the sink and the output.
 */
#include "tunnel-helper/helper_log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace quil::helper {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

HelperLog::Sink& sink() {
    static HelperLog::Sink instance;
    return instance;
}

}  // namespace

void HelperLog::info(std::string_view message) {
    std::string line = "tunnel-helper: ";
    line.append(message).push_back('\n');
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        // The sink runs with the mutex held, so it must not log or call setSink itself.
        sink()(line);
        return;
    }
    // One write per line, so lines of several threads never interleave.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void HelperLog::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    // The qualified name is needed because the parameter hides the function.
    quil::helper::sink() = std::move(sink);
}

}  // namespace quil::helper
