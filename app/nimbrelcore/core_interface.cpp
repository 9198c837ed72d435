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
    if (!client) {
        throw StateError(QStringLiteral("Core is not set up"));
    }
    // Made before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto call = client->start(std::move(request), CallOptions::withDeadline(kStartDeadline));
    co_return co_await std::move(call);
}

}  // namespace quil
