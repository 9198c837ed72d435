/*
 * Keeps the armed faults and the gate for held answers under one mutex, so a test can change both
 * while server threads use them.
 */
#include "service/fault_plan.h"

#include <algorithm>

namespace quil::service {

void FaultPlan::arm(ServiceFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back(std::move(fault));
}

void FaultPlan::disarm() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

std::optional<ServiceFault> FaultPlan::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(m_mutex);
    const auto found = std::ranges::find_if(m_faults, [&](const ServiceFault& fault) {
        return fault.method == method && fault.path == path && (!fault.times || *fault.times > 0);
    });
    if (found == m_faults.end()) {
        return std::nullopt;
    }
    // Copied before the countdown: a fault armed for one request is returned with times 1, while
    // the stored one drops to 0 and is passed over from then on.
    ServiceFault fault = *found;
    if (found->times) {
        --*found->times;
    }
    return fault;
}

void FaultPlan::release() {
    {
        std::lock_guard lock(m_mutex);
        // Stays set, so later waits return at once until hold() clears it.
        m_isReleased = true;
    }
    m_released.notify_all();
}

void FaultPlan::hold() {
    std::lock_guard lock(m_mutex);
    m_isReleased = false;
}

void FaultPlan::waitForRelease() {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this]() { return m_isReleased; });
}

}  // namespace quil::service
