#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/state/change_notifier.h"
#include "app/quil/domain/monitored_connection.h"

#include <deque>

namespace quil::test {

// A connection controller the test sets up field by field; `changed` tells the listeners, as
// the controller notifies after each change. Every automatic switch is recorded and stays
// pending until the test answers it; the fake changes nothing by itself, so a switch answered
// true leaves the mode as it was (as after a rolled-back switch) unless the test moves it.
class FakeMonitoredConnection final : public ChangeNotifier, public MonitoredConnection {
public:
    struct Switch {
        QString transportId;
        std::optional<QString> intent;
        QString reason;
        Admission admission;
        Completer<bool> answer;
    };

    ~FakeMonitoredConnection() override;

    Subscription listen(std::function<void()> onChange) override { return addListener(std::move(onChange)); }
    bool connected() const override { return isConnected; }
    std::optional<VpnMode> activeMode() const override { return mode; }
    bool initialized() const override { return isInitialized; }
    bool busy() const override { return isBusy; }
    bool hasAccess() const override { return access; }
    std::optional<QString> userId() const override { return user; }
    QStringList connectableTransports() const override { return connectable; }
    bool automaticTransportSelection() const override { return automatic; }
    std::optional<QString> currentTransportId() const override { return mode ? mode->transportId() : std::nullopt; }
    void setOnTransportSelection(TransportSelection callback) override { onSelection = std::move(callback); }
    QCoro::Task<bool> switchAutomaticTransport(QString transportId, std::optional<QString> intent, QString reason,
                                               Admission admission) override;

    // Notifies the listeners of a change made to the fields.
    void changed() { notifyListeners(); }
    // Connected with `connectedMode` and notified.
    void connect(VpnMode connectedMode);
    // Answers the oldest pending switch.
    void answerSwitch(bool replaced);
    std::size_t pendingSwitches() const;

    bool isConnected = false;
    std::optional<VpnMode> mode;
    bool isInitialized = true;
    bool isBusy = false;
    bool access = true;
    std::optional<QString> user = QStringLiteral("0123456789abcdef0123456789abcdef");
    QStringList connectable = {QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")};
    bool automatic = true;
    TransportSelection onSelection;
    std::deque<Switch> switches;
};

}  // namespace quil::test
