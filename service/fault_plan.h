#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quil::service {

// One armed misbehaviour of the service for one method and path. Only `ServiceFixture` arms
// them: the program has no option, file or request that reaches this plan.
struct ServiceFault {
    enum class Hold { none, head, body };

    std::string method;                 // "GET", "POST", ...
    std::string path;                   // the request path exactly, without the query
    std::optional<int> times;           // how many requests it spoils; none: all of them

    // Answered in place of the real handler, which then does not run.
    std::optional<int> status;
    std::optional<std::string> errorKey;  // with `status`: {"error": key}

    // Applied to whatever the answer is (the real one, or the status above).
    std::vector<std::pair<std::string, std::string>> headers;  // added; a same-named one is replaced
    bool malformedBody = false;                               // a JSON text cut short
    std::optional<std::size_t> bodySize;                      // a body of exactly this many bytes
    Hold hold = Hold::none;                                   // until `release`
    std::size_t stallAfter = 0;                               // body bytes sent before a body hold
    std::optional<std::size_t> cutAfter;                      // connection dropped after these bytes
};

// The armed faults, consulted once per request on the server's threads.
class FaultPlan {
public:
    void arm(ServiceFault fault);
    void disarm();
    // The first armed fault for the request, counted as used.
    std::optional<ServiceFault> take(const std::string& method, const std::string& path);

    // Lets every held answer, now and later, go on; `hold` re-arms holding.
    void release();
    void hold();
    void waitForRelease();

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<ServiceFault> m_faults;
    bool m_isReleased = false;
};

}  // namespace quil::service
