#include "service/guess_brake.h"

#include <algorithm>
#include <iterator>

namespace quil::service {

namespace {

// Records kept before quiet ones are swept: many keys (addresses) may each guess a little.
constexpr std::size_t kSweepAbove = 1024;

}  // namespace

bool GuessBrake::forgotten(const Record& record, ServiceTime now) const {
    return now - record.last >= m_policy.forgetAfter;
}

long GuessBrake::waitFor(const std::string& key, ServiceTime now) {
    const auto found = m_records.find(key);
    if (found == m_records.end()) {
        return 0;
    }
    if (forgotten(found->second, now)) {
        m_records.erase(found);
        return 0;
    }
    if (found->second.until <= now) {
        return 0;
    }
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(found->second.until - now).count());
}

void GuessBrake::countWrong(const std::string& key, ServiceTime now) {
    if (m_records.size() > kSweepAbove) {
        std::erase_if(m_records, [&](const auto& entry) { return forgotten(entry.second, now); });
    }
    Record& record = m_records[key];
    if (record.wrong > 0 && forgotten(record, now)) {
        record = Record();
    }
    ++record.wrong;
    record.last = now;
    const int past = record.wrong - m_policy.free;
    if (past < 0) {
        return;
    }
    // Doubling stops at the longest wait long before the shift could overflow.
    const int doublings = std::min(past, 30);
    const auto wait = std::min<std::chrono::seconds>(m_policy.first * (1LL << doublings), m_policy.longest);
    record.until = now + wait;
}

}  // namespace quil::service
