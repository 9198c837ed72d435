#pragma once

#include "service/api_reply.h"
#include "service/service_clock.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Request;
class Response;
}  // namespace httplib

namespace quil::service {

// What clients can make the service store without anyone's consent. Each storing endpoint gives
// every device and every local user (the peer at the other end of the connection) an allowance
// that refills evenly over time, and all kept uploads together stay under one total, counted
// from the stores at start. Refusals are 429 "too_many_requests" with a Retry-After, or 507
// "storage_full" once the total is reached. Thread-safe.
class UploadAllowance {
public:
    // At most `amount` at once, refilled evenly over `period`.
    struct Rate {
        std::size_t amount;
        std::chrono::seconds period;
    };
    // Whether what an endpoint admits stays until someone removes it, or expires by itself.
    enum class Lasting { kept, expiring };
    struct Policy {
        std::string_view endpoint;
        std::optional<Rate> device;  // none: the endpoint names no device
        Rate peer;
        Lasting lasting;
    };
    struct Refusal {
        ApiError error;
        long retryAfter = 0;  // seconds, with 429
    };
    // What an admitted upload reserved of the total.
    struct Ticket {
        std::size_t reserved = 0;
    };

    UploadAllowance(const ServiceClock& clock, std::size_t total, std::size_t stored);

    // Takes `amount` from the device's and the peer's allowance and, for kept uploads, reserves
    // it of the total; nothing is taken when it is refused.
    [[nodiscard]] std::expected<Ticket, Refusal> take(const Policy& policy,
                                                      const std::optional<std::string>& device,
                                                      const std::string& peer, std::size_t amount);
    // What the admitted upload really stored: resent records store nothing.
    void settle(Ticket ticket, std::size_t stored);

    // The peer of the request's connection: its local user, or "unknown".
    static std::string peerOf(const httplib::Request& request);
    static void reply(httplib::Response& response, const Refusal& refusal);

private:
    struct Bucket {
        Rate rate;
        double level = 0;
        ServiceInstant at;
    };

    // The bucket refilled up to `now`; a key not seen (or swept) has a full one.
    Bucket& bucket(const std::string& key, const Rate& rate, ServiceInstant now);
    // Full buckets are the same as none.
    void sweep(ServiceInstant now);

    const ServiceClock& m_clock;
    const std::size_t m_total;
    std::mutex m_mutex;
    std::size_t m_stored;
    // Keyed by endpoint, kind and key.
    std::map<std::string, Bucket> m_buckets;
};

}  // namespace quil::service
