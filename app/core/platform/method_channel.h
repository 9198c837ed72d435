#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/call_responder.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace quil {

// A named method channel to the host's native side. A cheap value: make one where it is needed;
// the messenger and scheduler must outlive every call made through it.
class MethodChannel {
public:
    MethodChannel(QString name, BinaryMessenger& messenger,
                  Scheduler& scheduler = SystemClock::instance());

    const QString& name() const { return m_name; }

    // Calls `method` on the native side. Four outcomes: the reply's value (null for "none"),
    // PlatformException, MissingHandlerException when the native side has no handler, and
    // TimeoutException after `timeout` (without one the call waits for as long as it takes).
    // The outcome always arrives through the event loop, never inside this call; a reply after
    // the time-out is dropped.
    QCoro::Task<nlohmann::ordered_json> invoke(
        QString method, nlohmann::ordered_json arguments = nullptr,
        std::optional<Duration> timeout = std::nullopt) const;

    // Answers calls coming from the native side on this channel; an empty handler removes it, and
    // the native side then sees a missing handler.
    void setHandler(MethodHandler handler) const;

private:
    QString m_name;
    BinaryMessenger* m_messenger;
    Scheduler* m_scheduler;
};

}  // namespace quil
