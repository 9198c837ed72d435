#pragma once

#include <atomic>
#include <chrono>

namespace quil::service {

using ServiceTime = std::chrono::system_clock::time_point;

// The time the service's rules read (provisioning delay, invitation validity, upload rate).
// Handlers run on the server's threads, so implementations are thread-safe.
class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    virtual ServiceTime now() const = 0;
};

class SystemServiceClock final : public ServiceClock {
public:
    ServiceTime now() const override { return std::chrono::system_clock::now(); }
};

// The tests' clock: it starts at the real time and moves only when told.
class ManualServiceClock final : public ServiceClock {
public:
    ManualServiceClock() : m_now(std::chrono::system_clock::now().time_since_epoch().count()) {}

    ServiceTime now() const override { return ServiceTime(ServiceTime::duration(m_now.load())); }
    void advance(std::chrono::milliseconds by) {
        m_now += std::chrono::duration_cast<ServiceTime::duration>(by).count();
    }

private:
    std::atomic<ServiceTime::rep> m_now;
};

// Milliseconds since the Unix epoch: the stored form of every instant.
inline long long millisOf(ServiceTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace quil::service
