/*
 * Decides which screen covers the app's content and drives the access model until it is usable.
 * Links, pastes, page actions and model notifications change a few members, and rebuild() then
 * derives the screen from them and the model. Beside that, observe() passes changes to the
 * mobility bridge and marks refusals, while a timer and the return to the foreground start
 * recovery passes. The coroutines hold the models by shared pointer; those that need the gate hold
 * it by QPointer and check it again after waiting.
 */
#include "app/quil/ui/access/personal_access_gate.h"

#include "app/core/async/spawn.h"
#include "app/core/camera/barcode_scanner_provider.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/deep_links.h"
#include "app/core/utils/clipboard.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/core/view/view_environment.h"
#include "app/quil/domain/access_exception.h"
#include "app/quil/domain/access_rules.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/access/access_restoring_screen.h"
#include "app/quil/data/native_mobility.h"
#include "app/quil/ui/access/activation_success.h"

#include <QApplication>
#include <QStackedLayout>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& log = Logger::get(QStringLiteral("PersonalAccessGate"));
    return log;
}

template <typename Rule>
bool passes(Rule rule, const QString& text) {
    try {
        (void)rule(text);
        return true;
    } catch (const AccessException&) {
        return false;
    }
}

// The parameters are copied into the coroutine's frame, so the callback and the models behind the
// reference and the raw pointer live until the wait ends, even if setInputs() swaps them
// meanwhile.
QCoro::Task<void> synchronizeMobility(PersonalAccessGateServices::MobilitySync sync,
                                      std::shared_ptr<PersonalAccess> access,
                                      std::shared_ptr<QuilController> controller, bool foreground, int proxyPort) {
    co_await sync(*access, controller.get(), foreground, proxyPort);
}

}  // namespace

PersonalAccessGateServices PersonalAccessGateServices::from(Container& container) {
    PersonalAccessGateServices services;
    services.environment = container.read(viewEnvironmentProvider);
    services.scheduler = &container.scheduler();
    services.clipboard = container.read(clipboardProvider);
    services.deepLinks = container.read(deepLinksProvider);
    services.makeCamera =
        invitationCameraFactory(services.environment, container.read(barcodeScannerFactoryProvider));
    // With no messenger installed `mobility` stays an empty function, and observe() skips the
    // sync.
    if (BinaryMessenger* messenger = installedNativeMessenger()) {
        // One bridge for the gate's run: it remembers what it sent last.
        auto mobility = std::make_shared<NativeMobility>(
            MethodChannel(QString::fromLatin1(NativeMobility::kChannel), *messenger, container.scheduler()));
        services.mobility = [mobility](const PersonalAccess& access, const QuilController* controller, bool foreground,
                                       int proxyPort) {
            return mobility->synchronize(access, controller, foreground, proxyPort);
        };
    }
    return services;
}

PersonalAccessGate::PersonalAccessGate(PersonalAccessGateServices services, std::shared_ptr<PersonalAccess> access,
                                       QWidget* child, std::shared_ptr<QuilController> controller, int proxyPort,
                                       QWidget* parent)
    : QWidget(parent),
      m_services(std::move(services)),
      m_access(std::move(access)),
      m_controller(std::move(controller)),
      m_proxyPort(proxyPort),
      m_child(child),
      m_stack(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("PersonalAccessGate"));
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_child);
    connect(m_services.environment.get(), &ViewEnvironment::lifecycleChanged, this,
            [this](AppLifecycleState state) { lifecycleChanged(state == AppLifecycleState::resumed); });
    attach();
    rebuild();
}

PersonalAccessGate::~PersonalAccessGate() {
    detach();
    m_links.cancel();
    m_tick.cancel();
    m_name.clear();
}

void PersonalAccessGate::attach() {
    if (!m_access) {
        return;
    }
    m_accessListener = m_access->addListener([this] {
        rebuild();
        observe();
    });
    if (m_controller) {
        m_controllerListener = m_controller->addListener([this] {
            rebuild();
            observe();
        });
    }
    if (m_started) {
        return;
    }
    // The first access model starts the gate's own work; later ones only take the listeners.
    m_started = true;
    if (m_services.deepLinks != nullptr) {
        m_links = m_services.deepLinks->links().listen([this](const QString& link) { receiveLink(link); },
                                                         [](const ErrorPtr&) {});
        if (const auto initial = m_services.deepLinks->initialLink()) {
            receiveLink(*initial);
        }
    }
    spawn(start(this, m_access));
    m_tick = m_services.scheduler->periodic(kTick, [this] { tick(); });
}

void PersonalAccessGate::detach() {
    m_accessListener.cancel();
    m_controllerListener.cancel();
}

// The access model is held by value because the gate may be destroyed during initialize(); in that
// case the synchronisation is left out.
QCoro::Task<void> PersonalAccessGate::start(QPointer<PersonalAccessGate> gate, std::shared_ptr<PersonalAccess> access) {
    co_await access->initialize();
    if (gate) {
        co_await access->synchronize();
    }
}

void PersonalAccessGate::setInputs(std::shared_ptr<PersonalAccess> access, std::shared_ptr<QuilController> controller,
                                   int proxyPort) {
    // A change of port alone keeps the listeners and the screen but still reaches observe(), which
    // sends the new port on. A new model gets fresh listeners, and its own failure can be marked
    // again.
    const bool moved = access != m_access || controller != m_controller;
    m_proxyPort = proxyPort;
    if (moved) {
        detach();
        m_refusalMarked = false;
        m_access = std::move(access);
        m_controller = std::move(controller);
        attach();
        rebuild();
    }
    if (m_access) {
        observe();
    }
}

void PersonalAccessGate::setMixedPort(int port) {
    setInputs(m_access, m_controller, port);
}

// Applies only after an activation seen by this gate: a restored session with no modes yet goes
// straight to the child. With no controller there is nothing to wait for. An absent snapshot and
// one with an empty mode list are treated alike.
bool PersonalAccessGate::preparingModes() const {
    if (!m_access || !m_access->usable() || !m_sawActivation || !m_controller) {
        return false;
    }
    const auto& snapshot = m_controller->ownedSnapshot();
    return !snapshot || snapshot->modes.empty();
}

bool PersonalAccessGate::activating() const {
    if (!m_access) {
        return false;
    }
    const auto& session = m_access->session();
    return m_access->hasPendingClaim() || (session && !session->ready()) || preparingModes();
}

void PersonalAccessGate::observe() {
    if (!m_access) {
        return;
    }
    if (m_services.mobility) {
        spawn(synchronizeMobility(m_services.mobility, m_access, m_controller, m_foreground, m_proxyPort));
    }
    // The service's refusal of an attempt is marked once, on the revoked page too (an attempt
    // there is as much the user's as any other); a mark the user put away stays away until the
    // next attempt, whatever else changes meanwhile. Every operation clears `failed` as it starts.
    if (!m_access->failed()) {
        m_refusalMarked = false;
    } else if (!m_access->busy() && !m_refusalMarked) {
        m_refusalMarked = true;
        // A failure already on show takes in the refusal: it counts as marked, but m_failureCount
        // stays, so the page is not told of a second one.
        if (!m_failureShown) {
            showFailure();
        }
    }
}

// While an activation is under way each tick asks for a recovery pass; otherwise ticks are counted
// up to kIdleTicks first. Were kIdleTicks 5, four idle ticks would return and the fifth would
// recover and reset the count. Ticks in the background or during an operation are not counted.
void PersonalAccessGate::tick() {
    if (!m_foreground || !m_access || m_access->busy()) {
        return;
    }
    const auto& session = m_access->session();
    const bool underWay = m_access->hasPendingClaim() || (session && !session->ready()) || preparingModes();
    if (!underWay && ++m_tickCount < kIdleTicks) {
        return;
    }
    m_tickCount = 0;
    recover();
}

void PersonalAccessGate::recover() {
    spawn(recovery(this, m_access));
}

QCoro::Task<void> PersonalAccessGate::recovery(QPointer<PersonalAccessGate> gate,
                                               std::shared_ptr<PersonalAccess> access) {
    if (!gate || gate->m_recovering || !gate->m_foreground || !access || access->busy() || access->storageFailed()) {
        co_return;
    }
    gate->m_recovering = true;
    try {
        co_await access->synchronize();
        // The wait may have outlived the gate, the foreground or the need, so each is checked
        // again before the controller is touched.
        if (gate && gate->m_foreground && gate->preparingModes() && !gate->m_controller->busy()) {
            // A copy, because setInputs() may replace m_controller during the waits below.
            std::shared_ptr<QuilController> controller = gate->m_controller;
            if (!controller->initialized()) {
                co_await controller->initialize();
            }
            if (gate && gate->m_foreground && gate->preparingModes()) {
                co_await controller->refresh(false);
            }
        }
    } catch (...) {
        // The error stops here so that control reaches the reset of m_recovering; left set, it
        // would block later passes.
        logger().warning(QStringLiteral("a recovery pass failed"), ErrorPtr::current());
    }
    if (gate) {
        gate->m_recovering = false;
    }
}

void PersonalAccessGate::lifecycleChanged(bool foreground) {
    if (foreground == m_foreground) {
        return;
    }
    // Set before the calls below, because observe() sends it on and recovery() gives up at once
    // without it.
    m_foreground = foreground;
    if (m_access) {
        observe();
    }
    if (m_foreground) {
        recover();
    }
}

// The flag may already be true, but the count still grows: two bad pastes in a row take it from 1
// to 2, so the second shows as a new failure.
void PersonalAccessGate::showFailure() {
    m_failureShown = true;
    ++m_failureCount;
    rebuild();
}

// Deep links and camera codes both come here. A new link replaces the stored one and takes away a
// failure mark; the typed name is kept.
void PersonalAccessGate::receiveLink(const QString& text) {
    if (!isInvitationLink(text)) {
        return;  // an invalid link is dropped without a mark
    }
    if (m_access && m_access->holdsSession()) {
        return;  // nothing to take while a session is held
    }
    m_link = text;
    m_failureShown = false;
    rebuild();
}

void PersonalAccessGate::paste() {
    std::optional<QString> text;
    try {
        text = m_services.clipboard ? m_services.clipboard->text() : std::nullopt;
    } catch (...) {
        logger().warning(QStringLiteral("the clipboard could not be read"), ErrorPtr::current());
        showFailure();
        return;
    }
    // A missing clipboard or text becomes an empty string and goes through the same check. A link
    // copied with spaces or a line break around it is stored without them.
    const QString trimmed = text.value_or(QString()).trimmed();
    if (!isInvitationLink(trimmed)) {
        showFailure();
        return;
    }
    m_link = trimmed;
    m_failureShown = false;
    rebuild();
}

void PersonalAccessGate::activate() {
    if (!m_link || !m_access || m_access->busy()) {
        return;
    }
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focused->clearFocus();
    }
    // A bad name is refused here, before the link is used; m_link stays, so the user remains on
    // the name step.
    if (!passes(&accessDisplayName, m_name)) {
        showFailure();
        return;
    }
    m_failureShown = false;
    m_sawActivation = true;
    // Copies, since a listener's rebuild() clears m_link and m_name as soon as a session is held.
    const QString link = *m_link;
    const QString name = m_name;
    (void)m_access->activate(link, name);
    rebuild();
}

// The order is the rule: unreadable storage hides the rest, an unfinished activation outranks a
// stored link, and a link outranks revocation, so a revoked user with a new invitation gets the
// name step. Needs m_access to be set.
AccessPagePhase PersonalAccessGate::phase() const {
    if (m_access->storageFailed()) {
        return AccessPagePhase::unreadable;
    }
    if (activating()) {
        return AccessPagePhase::activating;
    }
    if (m_link) {
        return AccessPagePhase::nameStep;
    }
    return m_access->revoked() ? AccessPagePhase::revoked : AccessPagePhase::waitingForInvitation;
}

// A retry is offered when an activation is unfinished, nothing is running and there is a message
// or a controller error; plain waiting offers none.
AccessPageInputs PersonalAccessGate::pageInputs() const {
    const bool controllerError = m_controller && m_controller->error().has_value();
    return AccessPageInputs{
        .phase = phase(),
        .failureShown = m_failureShown,
        .failureCount = m_failureCount,
        .busy = m_access->busy(),
        .retryOffered = activating() && !m_access->busy() && !m_access->storageFailed() &&
                        (m_access->message().has_value() || controllerError),
        .name = m_name,
    };
}

// The tests go from the least known state to the most: no model shows the child, an unread record
// the restoring screen, a usable session the success screen or the child, and the rest the access
// page.
void PersonalAccessGate::rebuild() {
    if (!m_access) {
        showScreen(m_child);
        return;
    }
    if (!m_access->loaded()) {
        if (!m_restoring) {
            m_restoring = new AccessRestoringScreen(m_services.environment);
            m_stack->addWidget(m_restoring);
        }
        showScreen(m_restoring);
        return;
    }
    const auto& session = m_access->session();
    // Also catches an activation begun in an earlier run: found unfinished once loaded, it still
    // leads to the success screen when done.
    if (m_access->hasPendingClaim() || (session && !session->ready())) {
        m_sawActivation = true;
    }
    if (m_access->holdsSession()) {
        // The invitation is spent and the name is on record: neither may come back as a name
        // step should the access be revoked later.
        m_link.reset();
        m_name.clear();
    }
    if (m_access->usable() && !preparingModes()) {
        if (!m_sawActivation) {
            showScreen(m_child);
            return;
        }
        if (!m_success) {
            m_success = new ActivationSuccess(m_services.environment, [this] {
                // This runs from inside the success screen; clearing the mark makes rebuild()
                // choose the child, and showScreen() then drops the caller with deleteLater().
                m_sawActivation = false;
                rebuild();
            });
            m_stack->addWidget(m_success);
        }
        showScreen(m_success);
        return;
    }
    if (!m_page) {
        AccessPageActions actions{
            .onInvitation = [this](const QString& code) { receiveLink(code); },
            .onInvalid = [this] { showFailure(); },
            .paste = [this] { paste(); },
            .nameEdited = [this](const QString& name) { m_name = name; },
            .activate = [this] { activate(); },
            .back =
                [this] {
                    // The typed name is kept, so it is offered again with the next link.
                    m_link.reset();
                    m_failureShown = false;
                    rebuild();
                },
            .retryStorage = [this] { (void)m_access->retryStorage(); },
            .recover =
                [this] {
                    m_failureShown = false;
                    rebuild();
                    recover();
                },
        };
        m_page = new AccessPage(m_services.environment, pageInputs(), std::move(actions), m_services.makeCamera);
        m_stack->addWidget(m_page);
    } else {
        m_page->setInputs(pageInputs());
    }
    showScreen(m_page);
}

QWidget* PersonalAccessGate::currentScreen() const {
    return m_stack->currentWidget();
}

void PersonalAccessGate::showScreen(QWidget* screen) {
    // The new screen becomes current before the old ones are removed, so the stack does not have
    // to pick a replacement. Each pointer is set to null with the removal, and a later rebuild()
    // makes a new screen.
    m_stack->setCurrentWidget(screen);
    // Screens that are no longer shown go, once whatever called in from them has returned; the
    // child stays for the run.
    if (m_restoring && screen != m_restoring) {
        m_stack->removeWidget(m_restoring);
        std::exchange(m_restoring, nullptr)->deleteLater();
    }
    if (m_page && screen != m_page) {
        m_stack->removeWidget(m_page);
        std::exchange(m_page, nullptr)->deleteLater();
    }
    if (m_success && screen != m_success) {
        m_stack->removeWidget(m_success);
        std::exchange(m_success, nullptr)->deleteLater();
    }
}

}  // namespace quil
