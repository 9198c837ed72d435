#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/vpn_mode.h"
#include "app/quil/ui/home/transport_wheel_choice.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

class TransportQualityController;
class ViewEnvironment;

// What the home hands the trigger around its session timer group.
struct TransportWheelTriggerInputs {
    // Measurements of the transports, for a wheel to show.
    std::shared_ptr<TransportQualityController> quality;
    // The mode whose transports are offered.
    std::optional<VpnMode> mode;
    // The offered transports, in the order of transportWheelChoices().
    std::vector<TransportWheelChoice> choices;
    // The transport in use or chosen.
    std::optional<QString> currentTransportId;
    // The home passes the controller's transport selection with the choice's id.
    std::function<void(const TransportWheelChoice&)> onSelected;
    // Whether the trigger may open a wheel; the home passes false.
    bool enabled = false;
    // Automatic transport selection is on.
    bool automatic = false;
};

// The wrapper the home puts around its session timer group, holding the transport choices, the
// current transport and the selection action for a transport wheel. This app has no wheel (the
// home never enables one): the trigger shows its child unchanged and handles no input of its
// own, so every click, long press and key reaches the child. It never takes the focus and adds
// nothing for assistive technologies.
//
// It keeps the closing rules a wheel would need: it closes when the app leaves the foreground,
// when the window's metrics change, when its inputs change, when a pointer is cancelled over its
// child and when a back request is refused; without a wheel open these change nothing. It
// listens to the quality controller it is given (a wheel would show the bars), moving to a new
// one when the inputs bring it and letting go on destruction.
class TransportWheelTrigger final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kTriggerLabel = "Transport trigger";

    TransportWheelTrigger(std::shared_ptr<ViewEnvironment> environment, TransportWheelTriggerInputs inputs,
                          QWidget* child, QWidget* parent = nullptr);
    ~TransportWheelTrigger() override;

    const TransportWheelTriggerInputs& inputs() const { return m_inputs; }
    void setInputs(TransportWheelTriggerInputs inputs);
    QWidget* child() const { return m_child; }

    bool isOpen() const { return m_open; }
    // The app is in the foreground, as far as the trigger heard.
    bool foreground() const { return m_foreground; }
    // Whether a back request may go on: while a wheel is open it only closes the wheel.
    bool allowsBack() const { return !m_open; }
    // A back request that did not pop the page.
    void backRefused() { close(); }
    void close();

Q_SIGNALS:
    void openChanged(bool open);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void listenTo(const std::shared_ptr<TransportQualityController>& quality);
    void qualityChanged();

    std::shared_ptr<ViewEnvironment> m_environment;
    TransportWheelTriggerInputs m_inputs;
    QWidget* m_child;
    Subscription m_qualityListening;
    bool m_open = false;
    bool m_foreground = true;
};

}  // namespace quil
