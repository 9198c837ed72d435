// Fuzz target: any bytes as a subscription body from an API source must give a snapshot or a
// SubscriptionException, never a crash or another error.
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/subscription_exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString body = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        quil::parseSubscription(quil::appApiProfileUrl(), body);
    } catch (const quil::SubscriptionException&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
