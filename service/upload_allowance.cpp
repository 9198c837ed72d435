/*
 * Limits uploads with token buckets whose level is brought up to date from the elapsed time
 * whenever a bucket is used, so no timer runs. A call to take checks the total, then both buckets,
 * and subtracts only when all of them allow the amount; settle later swaps the reservation for
 * what was really stored. One mutex guards the buckets and the stored count.
 */
#include "service/upload_allowance.h"

#include "service/connection_guard.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>

namespace quil::service {

namespace {

// Buckets kept before full ones are swept: many devices may each upload a little.
constexpr std::size_t kSweepAbove = 4096;

// With 100 per 50 s, a level of 10 grows to 50 after 20 s and stops at 100 after 60 s. The time is
// read before the lock is taken, so a thread may bring an earlier instant than the last one; that
// counts as no time passed.
double refilled(double level, const UploadAllowance::Rate& rate,
                std::chrono::duration<double> elapsed) {
    const double perSecond =
        static_cast<double>(rate.amount) / static_cast<double>(rate.period.count());
    return std::min(static_cast<double>(rate.amount),
                    level + std::max(elapsed.count(), 0.0) * perSecond);
}

// Whole seconds until the bucket holds `amount`; 0 when it does now.
long waitFor(double level, const UploadAllowance::Rate& rate, std::size_t amount) {
    const double missing = static_cast<double>(amount) - level;
    if (missing <= 0) {
        return 0;
    }
    const double seconds =
        missing * static_cast<double>(rate.period.count()) / static_cast<double>(rate.amount);
    // Rounded up so that the wait is long enough: missing 5 at 100 per 50 s takes 2.5 s and gives
    // 3.
    return std::max(1L, static_cast<long>(std::ceil(seconds)));
}

}  // namespace

UploadAllowance::UploadAllowance(const ServiceClock& clock, std::size_t total, std::size_t stored)
    : m_clock(clock), m_total(total), m_stored(stored) {}

std::expected<UploadAllowance::Ticket, UploadAllowance::Refusal> UploadAllowance::take(
    const Policy& policy, const std::optional<std::string>& device, const std::string& peer,
    std::size_t amount) {
    const bool kept = policy.lasting == Lasting::kept;
    const ServiceInstant now = m_clock.steadyNow();
    std::lock_guard lock(m_mutex);
    // The min keeps the unsigned subtraction from wrapping when the stores already hold more than
    // the total: 120 of 100 leaves room for 0.
    if (kept && amount > m_total - std::min(m_stored, m_total)) {
        return std::unexpected(Refusal{{507, "storage_full"}});
    }
    // Sweeping comes before the buckets are looked up, as erasing would invalidate the references
    // below.
    if (m_buckets.size() > kSweepAbove) {
        sweep(now);
    }
    // The endpoint and the kind in the key keep a device and a peer of the same name apart.
    const std::string prefix = std::string(policy.endpoint) + "\n";
    // Map entries stay where they are when others are added.
    Bucket* deviceBucket = device && policy.device
                               ? &bucket(prefix + "device\n" + *device, *policy.device, now)
                               : nullptr;
    Bucket& peerBucket = bucket(prefix + "peer\n" + peer, policy.peer, now);
    // Both buckets must allow the amount, so the longer wait counts.
    const long wait = std::max(
        deviceBucket != nullptr ? waitFor(deviceBucket->level, deviceBucket->rate, amount) : 0,
        waitFor(peerBucket.level, peerBucket.rate, amount));
    if (wait > 0) {
        return std::unexpected(Refusal{{429, "too_many_requests"}, wait});
    }
    if (deviceBucket != nullptr) {
        deviceBucket->level -= static_cast<double>(amount);
    }
    peerBucket.level -= static_cast<double>(amount);
    if (!kept) {
        return Ticket{};
    }
    // Reserved under the same lock as the check, so two uploads at once cannot both get the last
    // room.
    m_stored += amount;
    return Ticket{amount};
}

void UploadAllowance::settle(Ticket ticket, std::size_t stored) {
    std::lock_guard lock(m_mutex);
    // With 300 counted, 50 reserved and 20 stored, the count becomes 270. The buckets get nothing
    // back.
    m_stored = m_stored - std::min(m_stored, ticket.reserved) + stored;
}

std::string UploadAllowance::peerOf(const httplib::Request& request) {
    const auto user = ConnectionGuard::peerUser(request);
    return user ? "uid " + std::to_string(*user) : std::string("unknown");
}

void UploadAllowance::reply(httplib::Response& response, const Refusal& refusal) {
    api::replyError(response, refusal.error);
    if (refusal.retryAfter > 0) {
        response.set_header("Retry-After", std::to_string(refusal.retryAfter));
    }
}

UploadAllowance::Bucket& UploadAllowance::bucket(const std::string& key, const Rate& rate,
                                                 ServiceInstant now) {
    auto [found, added] =
        m_buckets.try_emplace(key, Bucket{rate, static_cast<double>(rate.amount), now});
    Bucket& held = found->second;
    if (!added) {
        // Refilled at the rate passed in; the rate kept in the bucket serves sweep, which has no
        // policy at hand.
        held.level = refilled(held.level, rate, now - held.at);
        held.rate = rate;
        held.at = now;
    }
    return held;
}

void UploadAllowance::sweep(ServiceInstant now) {
    std::erase_if(m_buckets, [&](const auto& entry) {
        const Bucket& held = entry.second;
        return refilled(held.level, held.rate, now - held.at) >=
               static_cast<double>(held.rate.amount);
    });
}

}  // namespace quil::service
