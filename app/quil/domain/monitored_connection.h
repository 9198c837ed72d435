#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quil {

// What the connected transport monitor reads of the connection controller and asks of it: the
// connection's state and mode, the controller's selection settings, and the automatic switch.
// The product's implementation sits over QuilController; tests script it.
class MonitoredConnection {
public:
    using TransportSelection = std::function<void(const QString& transportId, const QString& reason)>;
    // Answers, up to the moment the core replaces the tunnel, whether a switch may still go on.
    using Admission = std::function<bool()>;

    virtual ~MonitoredConnection() = default;

    // Hears every change of the controller until the subscription ends.
    [[nodiscard]] virtual Subscription listen(std::function<void()> onChange) = 0;

    // The tunnel state is connected.
    virtual bool connected() const = 0;
    virtual std::optional<VpnMode> activeMode() const = 0;
    virtual bool initialized() const = 0;
    // An operation holds the controller's gate.
    virtual bool busy() const = 0;
    virtual bool hasAccess() const = 0;
    virtual std::optional<QString> userId() const = 0;
    virtual QStringList connectableTransports() const = 0;
    virtual bool automaticTransportSelection() const = 0;
    virtual std::optional<QString> currentTransportId() const = 0;

    // Told of each transport that becomes current and why; an empty function removes it.
    virtual void setOnTransportSelection(TransportSelection callback) = 0;
    // Moves the connected tunnel to `transportId`; true when the switch was carried out (or
    // attempted and rolled back), false when nothing was replaced.
    virtual QCoro::Task<bool> switchAutomaticTransport(QString transportId, std::optional<QString> intent,
                                                       QString reason, Admission admission) = 0;
};

}  // namespace quil
