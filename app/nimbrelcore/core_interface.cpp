/*
 * Supplies operation hooks that do nothing and starts the core through the background client under
 * a deadline.
 */
#include "app/nimbrelcore/core_interface.h"

#include "app/core/error/app_error.h"

namespace quil {

QCoro::Task<void> CoreInterface::beginOperation() {
    co_return;
}

QCoro::Task<std::optional<QString>> CoreInterface::requestOperationIntent() {
    co_return std::nullopt;
}

QCoro::Task<ncore::CoreInfoResponse> CoreInterface::startCore(ncore::StartRequest request) {
    auto client = m_bgClient;
    // The check and the call use the same copy, even if m_bgClient changes during the await.
    if (!client) {
        throw StateError(QStringLiteral("Core is not set up"));
    }
    co_return co_await client->start(std::move(request), CallOptions::withDeadline(kStartDeadline));
}

}  // namespace quil
