#pragma once

#include "app/quil/domain/subscription_exception.h"
#include "tests/support/async_test_util.h"

#include <QString>

namespace quil::test {

// The sentence a subscription task ended with, or "fetched" when it succeeded.
template <typename T>
QString sentenceOf(const SharedFuture<T>& future) {
    try {
        waitReady(future);
    } catch (const SubscriptionException& error) {
        return error.message();
    }
    return QStringLiteral("fetched");
}

}  // namespace quil::test
