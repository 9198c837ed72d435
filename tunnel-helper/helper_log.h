#pragma once

#include <functional>
#include <string_view>

namespace quil::helper {

// The helper's own log: one line per event on standard error, which the service manager keeps
// in its journal. What it says is chosen so that no certificate, configuration or other client
// data ever reaches it: events name processes, sessions and reasons only.
class HelperLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    static void info(std::string_view message);
    // Tests read the lines; an empty sink writes to standard error again.
    static void setSink(Sink sink);
};

}  // namespace quil::helper
