/*
 * Prints measured qualities for failed expectations. GoogleTest finds PrintTo by
 * argument-dependent lookup, so the overloads must stay in this namespace.
 */
#pragma once

#include "app/quil/domain/transport_quality.h"

#include <ostream>

namespace quil {

// Readable test failure messages for measured qualities.
inline void PrintTo(const TransportQuality& quality, std::ostream* out) {
    *out << "{level " << quality.level() << ", " << quality.successes() << "/" << quality.attempts() << ", latency ";
    // The latency is optional: a measured zero prints "latency 0 ms}", a missing one "latency
    // absent}".
    if (quality.latencyMs()) {
        *out << *quality.latencyMs() << " ms}";
    } else {
        *out << "absent}";
    }
}

inline void PrintTo(const TransportQualityMap& qualities, std::ostream* out) {
    *out << "{";
    for (const auto& [transport, quality] : qualities) {
        *out << transport.toStdString() << ": ";
        PrintTo(quality, out);
        *out << "; ";
    }
    *out << "}";
}

}  // namespace quil
