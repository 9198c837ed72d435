#pragma once

#include "service/service_clock.h"

#include <chrono>
#include <map>
#include <string>

namespace quil::service {

// Wrong guesses at one secret, counted under a key (a client's address, the secret itself). A key
// may guess freely until it has `free` wrong guesses; from then on each wrong guess makes it wait
// before the next one, `first` after the `free`-th and twice as long after each further one, at
// most `longest`. A key with no wrong guess for `forgetAfter` starts afresh. Not thread-safe: the
// caller checks and counts under one lock, so that guesses sent at once cannot all pass a check.
class GuessBrake {
public:
    struct Policy {
        int free;
        std::chrono::seconds first;
        std::chrono::seconds longest;
        std::chrono::seconds forgetAfter;
    };

    explicit GuessBrake(Policy policy) : m_policy(policy) {}

    // Whole seconds until `key` may guess again; 0 when it may now.
    long waitFor(const std::string& key, ServiceTime now);
    void countWrong(const std::string& key, ServiceTime now);

private:
    struct Record {
        int wrong = 0;
        ServiceTime last;
        ServiceTime until;
    };

    bool forgotten(const Record& record, ServiceTime now) const;

    Policy m_policy;
    std::map<std::string, Record> m_records;
};

}  // namespace quil::service
