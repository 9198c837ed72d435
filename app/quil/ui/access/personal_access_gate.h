#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"
#include "app/quil/ui/access/access_page.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedLayout;

namespace quil {

class ActivationSuccess;
class AccessRestoringScreen;
class Container;
class Clipboard;
class DeepLinks;
class PersonalAccess;
class QuilController;
class ViewEnvironment;

// What the gate takes from around it besides its inputs.
struct PersonalAccessGateServices {
    // Tells the native side the app's situation: access model, controller (may be null), whether
    // the app is in the foreground, the mixed proxy port. Never fails.
    using MobilitySync =
        std::function<QCoro::Task<void>(const PersonalAccess&, const QuilController*, bool, int)>;

    std::shared_ptr<ViewEnvironment> environment;  // the lifecycle, and what the screens read
    Scheduler* scheduler = nullptr;                // the 5 s tick
    std::shared_ptr<Clipboard> clipboard;
    DeepLinks* deepLinks = nullptr;  // none: links come only by paste and camera
    InvitationCameraFactory makeCamera;
    MobilitySync mobility;

    // The app's, from its container's cells.
    static PersonalAccessGateServices from(Container& container);
};

// Stands in front of the home until the user's access is usable: takes invitation links in from
// deep links, the clipboard and the camera, asks for the name and runs the activation, keeps an
// unfinished activation going on a 5 s tick, feeds the mobility sync, and hands over to its child
// (through the success screen once, after an activation seen in this run).
//
// The root view makes one for the run and hands it new inputs: given another access model or
// controller it moves its listeners to them and observes them once, keeping the link, the typed
// name, the failure count and whether it saw an activation. Without an access model it shows its
// child. Lives on the event loop; work it started and that outlives it touches nothing of it.
class PersonalAccessGate final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kTick = std::chrono::seconds(5);
    // Ticks between recovery passes while nothing is under way (once a minute).
    static constexpr int kIdleTicks = 12;

    PersonalAccessGate(PersonalAccessGateServices services, std::shared_ptr<PersonalAccess> access, QWidget* child,
                       std::shared_ptr<QuilController> controller, int proxyPort, QWidget* parent = nullptr);
    ~PersonalAccessGate() override;

    void setInputs(std::shared_ptr<PersonalAccess> access, std::shared_ptr<QuilController> controller, int proxyPort);
    void setMixedPort(int port);

    int mixedPort() const { return m_proxyPort; }
    QWidget* child() const { return m_child; }
    // The screen shown now: the child, the restoring screen, the access page or the success screen.
    QWidget* currentScreen() const;
    AccessPage* page() const { return m_page; }
    ActivationSuccess* success() const { return m_success; }

    const std::optional<QString>& link() const { return m_link; }
    const QString& name() const { return m_name; }
    bool failureShown() const { return m_failureShown; }
    int failureCount() const { return m_failureCount; }
    bool foreground() const { return m_foreground; }
    bool sawActivation() const { return m_sawActivation; }
    bool recovering() const { return m_recovering; }

    // Access is usable, an activation was seen, a controller is there and holds no modes of the
    // user's yet.
    bool preparingModes() const;
    // A claim is pending, a session is not ready, or modes are being prepared.
    bool activating() const;
    bool nameStep() const { return m_link.has_value() && !activating(); }

    // Link intake: deep links and the camera's codes.
    void receiveLink(const QString& text);
    // The page's "Вставить ссылку".
    void paste();
    // The page's "Подключить доступ" and the name field's done key.
    void activate();
    // A recovery pass: the access model's `synchronize`, then, while modes are being prepared,
    // the controller's start and a full refresh.
    void recover();

private:
    void attach();
    void detach();
    void observe();
    void tick();
    void lifecycleChanged(bool foreground);
    void showFailure();
    void rebuild();
    void showScreen(QWidget* screen);
    AccessPagePhase phase() const;
    AccessPageInputs pageInputs() const;
    static QCoro::Task<void> start(QPointer<PersonalAccessGate> gate, std::shared_ptr<PersonalAccess> access);
    static QCoro::Task<void> recovery(QPointer<PersonalAccessGate> gate, std::shared_ptr<PersonalAccess> access);

    PersonalAccessGateServices m_services;
    std::shared_ptr<PersonalAccess> m_access;
    std::shared_ptr<QuilController> m_controller;
    int m_proxyPort;
    QWidget* m_child;

    std::optional<QString> m_link;
    bool m_failureShown = false;
    int m_failureCount = 0;
    bool m_foreground = true;
    int m_tickCount = 0;
    bool m_sawActivation = false;
    bool m_recovering = false;
    // The access model's current refusal has been marked (or was already shown).
    bool m_refusalMarked = false;
    QString m_name;

    bool m_started = false;
    Subscription m_accessListener;
    Subscription m_controllerListener;
    Subscription m_links;
    Timer m_tick;

    QStackedLayout* m_stack;
    AccessRestoringScreen* m_restoring = nullptr;
    AccessPage* m_page = nullptr;
    ActivationSuccess* m_success = nullptr;
};

}  // namespace quil
