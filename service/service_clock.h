#pragma once

#include <atomic>
#include <chrono>

namespace quil::service {

using ServiceTime = std::chrono::system_clock::time_point;
using ServiceInstant = std::chrono::steady_clock::time_point;

// The time the service's rules read (provisioning delay, invitation validity, upload rate).
// Handlers run on the server's threads, so implementations are thread-safe.
class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    virtual ServiceTime now() const = 0;
    // For deadlines and allowances, which must not jump when the wall clock is set.
    virtual ServiceInstant steadyNow() const = 0;
};

class SystemServiceClock final : public ServiceClock {
public:
    ServiceTime now() const override { return std::chrono::system_clock::now(); }
    ServiceInstant steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The tests' clock: it starts at the real time and moves only when told, both faces together.
class ManualServiceClock final : public ServiceClock {
public:
    ManualServiceClock()
        : m_now(std::chrono::system_clock::now().time_since_epoch().count()),
          m_steady(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    ServiceTime now() const override { return ServiceTime(ServiceTime::duration(m_now.load())); }
    ServiceInstant steadyNow() const override {
        return ServiceInstant(ServiceInstant::duration(m_steady.load()));
    }
    void advance(std::chrono::milliseconds by) {
        m_now += std::chrono::duration_cast<ServiceTime::duration>(by).count();
        m_steady += std::chrono::duration_cast<ServiceInstant::duration>(by).count();
    }

private:
    std::atomic<ServiceTime::rep> m_now;
    std::atomic<ServiceInstant::rep> m_steady;
};

// Milliseconds since the Unix epoch: the stored form of every instant.
inline long long millisOf(ServiceTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace quil::service
