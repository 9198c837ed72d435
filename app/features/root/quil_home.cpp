/*
 * Builds the home screen from services, fixed at construction, and inputs, which setInputs() can
 * replace. With a controller the constructor makes a QuilHomeState and buildLayout() creates the
 * widgets once; from then on arrange() sets their geometry when the viewport or the view settings
 * change, and build() refreshes their content when the state or the controller reports a change.
 * Without a controller there is only a title and a version footer, m_state stays null, and the
 * methods that need it test for that. The quick action tiles do nothing until setOpeners() gives
 * them actions.
 */
#include "app/features/root/quil_home.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/haptic/haptic_feedback.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/time/clock_provider.h"
#include "app/core/view/raster_strips.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/diagnostics_factory.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/quil_black_box_provider.h"
#include "app/quil/quil_diagnostics_provider.h"
#include "app/quil/quil_providers.h"
#include "app/quil/ui/home/home_support_pages.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/home/desktop_controls.h"
#include "app/quil/ui/home/instruments/connection_edge_glow.h"
#include "app/quil/ui/home/instruments/smart_mode_aura.h"
#include "app/quil/ui/home/instruments/subscription_pulse.h"
#include "app/quil/ui/home/layout/connection_panel.h"
#include "app/quil/ui/home/layout/connection_view.h"
#include "app/quil/ui/home/layout/quick_action_tile.h"
#include "app/quil/ui/home/connection_power_button.h"
#include "app/quil/ui/home/native_mode_picker.h"
#include "app/quil/ui/settings/quil_settings.h"
#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/update/desktop_update_page.h"

#include <QEvent>
#include <QPaintEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

const Logger& logger() {
    // A local static, so the logger is looked up on first use and not during static
    // initialisation.
    static const Logger& instance = Logger::get(QStringLiteral("QuilHome"));
    return instance;
}

// What a default support client of the home is made with, read once from the run's cells.
const Provider<HttpDiagnosticsBackend::Dependencies> homeDiagnosticsDependencies{
    "homeDiagnosticsDependencies", [](CellRef ref) { return diagnosticsDependencies(ref); }};

// The cell's object, none when it can't be made in this run (a host without a native side).
template <typename P>
auto readOrNone(Container& container, const P& provider, const char* what) -> decltype(container.read(provider)) {
    try {
        return container.read(provider);
    } catch (const AppError&) {
        // Only an AppError becomes an empty result, made as a default value of the type that
        // read() returns. Other exceptions pass on to the caller.
        logger().warning(QStringLiteral("the home runs without %1").arg(QString::fromLatin1(what)), ErrorPtr::current());
        return {};
    }
}

}  // namespace

// Some of the functions below capture `container` by reference, so it must outlive the home that
// uses them. The plain values are read here once; what sits inside a function is read when the
// home calls it.
QuilHomeServices QuilHome::servicesFrom(Container& container) {
    QuilHomeServices services;
    services.environment = container.read(viewEnvironmentProvider);
    services.clock = container.read(clockProvider);
    services.scheduler = &container.scheduler();
    services.lifecycle = container.read(appLifecycleProvider);
    services.haptics = container.read(hapticFeedbackProvider);
    services.createBackend = [&container]() -> std::shared_ptr<DiagnosticsBackend> {
        return createBackend(container.read(homeDiagnosticsDependencies));
    };
    services.preferences = [&container]() { return container.future(sharedPreferencesProvider); };
    services.dismissModes = []() { return NativeModePicker::dismiss(); };
    // Captures the lifecycle itself and needs no container when called. The page is made without a
    // parent, so whoever opens it has to give it an owner.
    services.updatePage = [lifecycle = services.lifecycle](std::shared_ptr<DesktopAppUpdates> updates) -> QWidget* {
        return new DesktopUpdatePage(std::move(updates), UpdatePageUse::optional, lifecycle);
    };
    services.siteDiagnosticPage = siteDiagnosticPageMaker(container);
    services.blackBoxPage = blackBoxPageMaker(container);
    // The page's services are read when it opens, not before.
    services.settingsPage = [&container](std::shared_ptr<QuilController> controller, std::shared_ptr<PersonalAccess> access,
                                         std::function<void()> onBlackBox) -> QWidget* {
        return new QuilSettings(std::move(controller), std::move(access), std::move(onBlackBox),
                                QuilSettingsServices::from(container));
    };
    return services;
}

// Each object is read on its own, so one that can't be made leaves just its own field empty.
// Without a controller the constructor falls back to the title and version. The app version is not
// set here; setAppVersion() brings it.
QuilHomeInputs QuilHome::inputsFrom(Container& container) {
    QuilHomeInputs inputs;
    inputs.controller = readOrNone(container, quilControllerProvider, "its controller");
    inputs.quality = readOrNone(container, quilTransportQualityProvider, "transport measurements");
    inputs.desktopUpdates = readOrNone(container, quilDesktopUpdatesProvider, "the app's updates");
    // Must follow the reading of desktopUpdates, from which it is made.
    inputs.checkDesktopUpdate = checkOf(inputs.desktopUpdates);
    inputs.diagnostics = readOrNone(container, quilDiagnosticsProvider, "the support client");
    inputs.blackBox = readOrNone(container, quilBlackBoxProvider, "the support-report console");
    inputs.access = readOrNone(container, quilPersonalAccessProvider, "the access model");
    return inputs;
}

// Hides the kinds of check behind one flag: true for a manual check, false for an automatic one.
// Without updates the result is an empty function, which a caller can test. The returned function
// shares ownership of `updates` and so keeps them alive.
QuilHomeInputs::CheckDesktopUpdate QuilHome::checkOf(std::shared_ptr<DesktopAppUpdates> updates) {
    if (!updates) {
        return {};
    }
    return [updates](bool manual) {
        return updates->check(manual ? UpdateCheckKind::manual : UpdateCheckKind::automatic);
    };
}

// The three full-screen layers under the pulse: the aura, the layout and the edge glow.
class QuilHome::Stack final : public QWidget {
public:
    using QWidget::QWidget;
    // Only stores the layers; they get their geometry at the next resize, so this has to be called
    // before the stack receives its size. The vector owns nothing.
    void setLayers(std::vector<QWidget*> layers) { m_layers = std::move(layers); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // There is no layout manager, because the layers must overlap. Each gets the full
        // rectangle, and as siblings they are stacked in the order of their creation.
        for (QWidget* layer : m_layers) {
            layer->setGeometry(rect());
        }
    }

private:
    std::vector<QWidget*> m_layers;
};

// The 36 px gap between the panels with its 1 px line.
class QuilHome::Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setObjectName(QString::fromLatin1(kDividerKey)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Integer division places the line: in a gap 36 px wide it is drawn at x = 18.
        painter.fillRect(QRect(width() / 2, 0, 1, height()), QColor::fromRgba(colors::kOutline));
    }
};

QuilHome::QuilHome(QuilHomeInputs inputs, QuilHomeServices services, QWidget* parent)
    : QWidget(parent), m_inputs(inputs), m_platform(quilTheme().platform) {
    setObjectName(QStringLiteral("QuilHome"));
    if (!inputs.controller) {
        // The name and version alone.
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(QStringLiteral("Quilmar"), this);
        title->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(title);
        layout->addStretch(1);
        m_footer = new QLabel(this);
        m_footer->setObjectName(QString::fromLatin1(ConnectionPanel::kFooterKey));
        m_footer->setAlignment(Qt::AlignCenter);
        m_footer->setTextFormat(Qt::PlainText);
        QPalette grey = m_footer->palette();
        grey.setColor(QPalette::WindowText, QColor::fromRgba(colors::kSecondaryText));
        m_footer->setPalette(grey);
        layout->addWidget(m_footer);
        // Fills the footer from m_inputs, or hides it when there is no version.
        build();
        return;
    }
    // The state comes before the layout, because buildLayout() takes the environment and the
    // inputs from it. `inputs` is moved from here, so later code asks the state for them.
    m_state = new QuilHomeState(this, std::move(inputs), services);
    buildLayout(services);
    connect(m_state, &QuilHomeState::rebuild, this, &QuilHome::build);
    // A tick refreshes the timer alone and spares the rest of the panel a rebuild.
    connect(m_state, &QuilHomeState::tickChanged, m_panel, &ConnectionPanel::rebuildTimer);
    // The settings include the text scale, on which the geometry depends, so the layout is redone
    // before the content.
    connect(&m_state->environment(), &ViewEnvironment::settingsChanged, this, [this] {
        arrange();
        build();
    });
    m_controllerListening = m_state->inputs().controller->addListener([this] { build(); });
    build();
}

QuilHome::~QuilHome() {
    // Cancelled first, so that no notification can reach build() while the state is being disposed
    // of.
    m_controllerListening.cancel();
    if (m_state != nullptr) {
        m_state->dispose();
    }
}

void QuilHome::buildLayout(const QuilHomeServices& services) {
    const auto& environment = m_state->environmentHandle();
    // The substitute lets the panel work without testing for missing haptics.
    const QuilHaptics haptics(services.haptics ? services.haptics : std::make_shared<NoHapticFeedback>());
    // Decides where the quick action tiles go: on macOS they are bare symbols among the controls,
    // elsewhere they carry captions and sit in the panel.
    const bool desktop = m_platform == TargetPlatform::macOS;

    // Has no parent yet. It is handed to the pulse below, which is the widget that resizeEvent()
    // sizes.
    auto* stack = new Stack;
    m_aura = new SmartModeAura(environment, {}, stack);
    m_scroll = new QScrollArea(stack);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area, its viewport and the content must all leave their background unpainted; a
    // fill in one of them would cover the aura and the gradient behind.
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    setThinScrollBar(m_scroll);
    m_content = new QWidget;
    m_content->setObjectName(QString::fromLatin1(kContentKey));
    // setWidget() takes ownership and turns the content's background fill on, so the fill can be
    // switched off only after this call.
    m_scroll->setWidget(m_content);
    // The scroll area fills what it is given; the home's gradient shows through.
    m_content->setAutoFillBackground(false);
    // arrange() runs on the viewport's resize, caught in eventFilter(), since by then the scroll
    // area has the size that arrange() reads.
    m_scroll->viewport()->installEventFilter(this);
    m_edgeGlow = new ConnectionEdgeGlow(environment, {}, stack);
    stack->setLayers({m_aura, m_scroll, m_edgeGlow});
    m_pulse = new SubscriptionPulse(environment, stack, this);

    const auto look = desktop ? QuickActionTile::Look::symbolOnly : QuickActionTile::Look::withCaption;
    // The order must match `tiles` in setOpeners(), which pairs the two by index: the gauge with
    // connectionCheck, the book with guide, the bubble with problemReport.
    m_quickActions = {
        new QuickActionTile(HomeSymbol::speedGauge, QStringLiteral("Связь"), look),
        new QuickActionTile(HomeSymbol::openBook, QStringLiteral("Руководство"), look),
        new QuickActionTile(HomeSymbol::speechBubble, QStringLiteral("Проблема"), look),
    };
    // The tiles were made without a parent and go to one place only: to the panel here, or on
    // macOS to the controls below.
    m_panel = new ConnectionPanel(*m_state, m_platform, haptics,
                                  desktop ? std::vector<QuickActionTile*>{} : m_quickActions, m_content);
    m_divider = new Divider(m_content);
    DesktopControlsInputs controls;
    controls.controller = m_state->inputs().controller;
    controls.quality = m_state->inputs().quality;
    if (desktop) {
        controls.quickActions.assign(m_quickActions.begin(), m_quickActions.end());
        controls.transportButtonBuilder = transportTileMaker();
    }
    m_controls = new DesktopControls(std::move(controls), m_content);

    // Gives the state pointers to the widgets it works with, which exist only from this point on.
    HomeElements& elements = m_state->elements();
    elements.powerButton = m_panel->powerButton();
    elements.refreshButton = m_panel->refreshButton();
    elements.pulse = m_pulse;
    elements.edgeGlow = m_edgeGlow;
    elements.sessionTimer = m_panel->sessionTimer();
    // Starts every tile and the settings control without an action.
    setOpeners({});
}


// Neither the state nor the widgets are made anew: whether the home is the full or the reduced one
// was settled in the constructor.
void QuilHome::setInputs(QuilHomeInputs inputs) {
    m_inputs = inputs;
    if (m_state != nullptr) {
        m_state->setInputs(std::move(inputs));
    }
    build();
}

void QuilHome::setAppVersion(const std::optional<QString>& version) {
    // Starts from the state's own inputs where there is a state, so that nothing but the version
    // changes.
    QuilHomeInputs next = m_state != nullptr ? m_state->inputs() : m_inputs;
    next.appVersion = version;
    setInputs(std::move(next));
}

QString QuilHome::versionText() const {
    const QLabel* footer = m_panel != nullptr ? m_panel->footer() : m_footer;
    // isHidden() reads the footer's own hidden flag, not whether it is on screen, so the answer
    // also holds before the home is shown.
    return footer->isHidden() ? QString() : footer->text();
}

void QuilHome::setOpeners(HomeOpeners openers) {
    m_openers = std::move(openers);
    if (m_state == nullptr) {
        return;
    }
    // Pointers to members instead of copied functions: a click looks up the opener that m_openers
    // holds at that moment.
    const std::function<void()> HomeOpeners::* const tiles[] = {&HomeOpeners::connectionCheck, &HomeOpeners::guide,
                                                                &HomeOpeners::problemReport};
    for (std::size_t i = 0; i < m_quickActions.size(); ++i) {
        const auto opener = tiles[i];
        if (m_openers.*opener) {
            m_quickActions[i]->setAction([this, opener] {
                // A copy: opening may hand the home new openers.
                const auto open = m_openers.*opener;
                if (open) {
                    open();
                }
            });
        } else {
            // Clears an action left from earlier openers.
            m_quickActions[i]->setAction({});
        }
    }
    m_controls->setOnSettings(m_openers.settings);
}

// Only returns the openers; the caller passes them to setOpeners() to put them in use.
HomeOpeners QuilHome::stateOpeners() const {
    if (m_state == nullptr) {
        return {};
    }
    using Open = std::function<QCoro::Task<void>(QuilHomeState&)>;
    // The openers may outlive the home, so they hold the state weakly and do nothing once it is
    // gone.
    const auto opener = [state = QPointer<QuilHomeState>(m_state)](Open open) -> std::function<void()> {
        return [state, open = std::move(open)]() {
            if (state) {
                // The state's methods are coroutines while an opener is a plain function, so the
                // task is spawned and the click doesn't wait for it.
                spawn(open(*state));
            }
        };
    };
    return {
        .connectionCheck = opener([](QuilHomeState& state) { return state.openDetail(HomeDetail::speed); }),
        .guide = opener([](QuilHomeState& state) { return state.openGuide(); }),
        .problemReport = opener([](QuilHomeState& state) { return state.openDetail(HomeDetail::report); }),
        .settings = opener([](QuilHomeState& state) { return state.openSettings(); }),
    };
}

// A widget can be shown many times, so the flag keeps backAtHome from being connected twice. With
// no navigator yet the flag stays false and the next show tries again.
void QuilHome::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The home learns of back requests once it sits in its navigator.
    if (!m_backListening && m_state != nullptr) {
        if (RootNavigator* navigator = m_state->navigator()) {
            m_backListening = true;
            connect(navigator, &RootNavigator::backAtHome, m_state, &QuilHomeState::backAtHome);
        }
    }
}

void QuilHome::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The gradient spans the whole widget even when a small area is repainted, so the new piece
    // joins the old without a seam.
    const QBrush background(colors::homeBackground(rect()));
    for (const QRect& area : event->region()) {
        fillInStrips(painter, area, background);
    }
}

void QuilHome::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_pulse != nullptr) {
        m_pulse->setGeometry(rect());
    }
}

bool QuilHome::eventFilter(QObject* watched, QEvent* event) {
    if (m_scroll != nullptr && watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        arrange();
    }
    // The event is only observed: it goes on to the base class, and the viewport still handles its
    // resize.
    return QWidget::eventFilter(watched, event);
}

void QuilHome::arrange() {
    if (m_scroll == nullptr) {
        return;
    }
    const double textScale = m_state->environment().textScale();
    const QSizeF available(m_scroll->size());
    m_metrics = homeLayoutMetrics(available, textScale);
    if (!m_metrics.wide && m_metrics.content.height() > available.height()) {
        // The scroll bar takes its width from the column.
        const int bar = m_scroll->verticalScrollBar()->sizeHint().width();
        // The narrower second measurement keeps the one-column choice of the first. For example,
        // with 400 px available and a bar of 8 px the column is measured again for 392.
        const bool wasWide = m_metrics.wide;
        m_metrics = homeLayoutMetrics(QSizeF(available.width() - bar, available.height()), textScale);
        m_metrics.wide = wasWide;
    }
    // The scroll area is not told to resize its widget, so this size alone decides whether and how
    // far it scrolls.
    m_content->resize(m_metrics.content.toSize());
    // toAlignedRect() rounds outwards and so cuts nothing off: a span from 10.4 to 30.6 becomes 10
    // to 31.
    m_panel->setGeometry(m_metrics.connection.toAlignedRect());
    m_divider->setVisible(m_metrics.wide);
    if (m_metrics.wide) {
        // The divider's rectangle is used in the wide layout alone; otherwise the line is hidden.
        m_divider->setGeometry(m_metrics.divider.toAlignedRect());
    }
    m_controls->setGeometry(m_metrics.controls.toAlignedRect());
}

void QuilHome::build() {
    // The reduced home has nothing but its footer to refresh, and the label goes too when there is
    // no version to show.
    if (m_state == nullptr) {
        const QString version = displayAppVersion(m_inputs.appVersion.value_or(QString()));
        m_footer->setText(version.isEmpty() ? QString() : QStringLiteral("Версия: ") + version);
        m_footer->setHidden(version.isEmpty());
        return;
    }
    const ConnectionView view = ConnectionView::of(*m_state->inputs().controller);
    // One flag for the aura and the glow, so both start and stop their animation together.
    const bool animate = m_state->idleForeground();
    m_aura->setInputs({.active = view.smartSelected, .animate = animate});
    m_edgeGlow->setInputs({.connected = view.connected, .animate = animate, .color = edgeGlowColor(view.smartSelected)});
    // Takes no arguments, as the panel was given the state when it was made.
    m_panel->rebuild();
}

}  // namespace quil
