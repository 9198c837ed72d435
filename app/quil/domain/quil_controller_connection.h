#pragma once

#include "app/quil/domain/monitored_connection.h"
#include "app/quil/domain/quil_controller.h"

#include <memory>

namespace quil {

// The connection controller as the connected transport monitor sees it. The user id comes from
// the same function the wiring hands the controller, so both read one user.
class QuilControllerConnection final : public MonitoredConnection {
public:
    QuilControllerConnection(std::shared_ptr<QuilController> controller, QuilController::CurrentUserId currentUserId);

    Subscription listen(std::function<void()> onChange) override;
    bool connected() const override;
    std::optional<VpnMode> activeMode() const override;
    bool initialized() const override;
    bool busy() const override;
    bool hasAccess() const override;
    std::optional<QString> userId() const override;
    QStringList connectableTransports() const override;
    bool automaticTransportSelection() const override;
    std::optional<QString> currentTransportId() const override;
    void setOnTransportSelection(TransportSelection callback) override;
    QCoro::Task<bool> switchAutomaticTransport(QString transportId, std::optional<QString> intent, QString reason,
                                               Admission admission) override;

private:
    std::shared_ptr<QuilController> m_controller;
    QuilController::CurrentUserId m_currentUserId;
};

}  // namespace quil
