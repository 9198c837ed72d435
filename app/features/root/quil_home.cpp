#include "app/features/root/quil_home.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/time/clock_provider.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/diagnostics_factory.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/quil_black_box_provider.h"
#include "app/quil/quil_diagnostics_provider.h"
#include "app/quil/quil_providers.h"
#include "app/quil/ui/home/home_support_pages.h"
#include "app/quil/ui/home/native_mode_picker.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/update/desktop_update_page.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

const Logger& logger() {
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
        logger().warning(QStringLiteral("the home runs without %1").arg(QString::fromLatin1(what)), ErrorPtr::current());
        return {};
    }
}

}  // namespace

int homeUpdateSlotHeight(const QFont& ambient, double textScale) {
    QFont caption = ambient;
    caption.setPixelSize(std::max(1, static_cast<int>(std::lround(12.0 * textScale))));
    const double text = QFontMetricsF(caption).boundingRect(QStringLiteral("Обновить приложение")).height();
    return std::max(static_cast<int>(std::ceil(text)) + 16, 44);
}

QuilHomeServices QuilHome::servicesFrom(Container& container) {
    QuilHomeServices services;
    services.environment = container.read(viewEnvironmentProvider);
    services.clock = container.read(clockProvider);
    services.scheduler = &container.scheduler();
    services.lifecycle = container.read(appLifecycleProvider);
    services.createBackend = [&container]() -> std::shared_ptr<DiagnosticsBackend> {
        return createBackend(container.read(homeDiagnosticsDependencies));
    };
    services.preferences = [&container]() { return container.future(sharedPreferencesProvider); };
    services.dismissModes = []() { return NativeModePicker::dismiss(); };
    services.updatePage = [lifecycle = services.lifecycle](std::shared_ptr<DesktopAppUpdates> updates) -> QWidget* {
        return new DesktopUpdatePage(std::move(updates), UpdatePageUse::optional, lifecycle);
    };
    services.siteDiagnosticPage = siteDiagnosticPageMaker(container);
    services.blackBoxPage = blackBoxPageMaker(container);
    return services;
}

QuilHomeInputs QuilHome::inputsFrom(Container& container) {
    QuilHomeInputs inputs;
    inputs.controller = readOrNone(container, quilControllerProvider, "its controller");
    inputs.quality = readOrNone(container, quilTransportQualityProvider, "transport measurements");
    inputs.desktopUpdates = readOrNone(container, quilDesktopUpdatesProvider, "the app's updates");
    inputs.checkDesktopUpdate = checkOf(inputs.desktopUpdates);
    inputs.diagnostics = readOrNone(container, quilDiagnosticsProvider, "the support client");
    inputs.blackBox = readOrNone(container, quilBlackBoxProvider, "the support-report console");
    inputs.access = readOrNone(container, quilPersonalAccessProvider, "the access model");
    return inputs;
}

QuilHomeInputs::CheckDesktopUpdate QuilHome::checkOf(std::shared_ptr<DesktopAppUpdates> updates) {
    if (!updates) {
        return {};
    }
    return [updates](bool manual) {
        return updates->check(manual ? UpdateCheckKind::manual : UpdateCheckKind::automatic);
    };
}

QuilHome::QuilHome(QuilHomeInputs inputs, QuilHomeServices services, QWidget* parent)
    : QWidget(parent), m_inputs(inputs) {
    setObjectName(QStringLiteral("QuilHome"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Quilmar"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addStretch(1);

    m_updateSlot = new QWidget(this);
    m_updateSlot->setObjectName(QStringLiteral("home-update-slot"));
    auto* slotLayout = new QHBoxLayout(m_updateSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_updateButton = new QPushButton(m_updateSlot);
    m_updateButton->setObjectName(QStringLiteral("background-update-status"));
    m_updateButton->setProperty("buttonVariant", QStringLiteral("text"));
    m_updateButton->setMinimumHeight(44);
    slotLayout->addWidget(m_updateButton, 0, Qt::AlignCenter);
    layout->addWidget(m_updateSlot);

    m_footer = new QLabel(this);
    m_footer->setObjectName(QStringLiteral("app-version-footer"));
    m_footer->setAlignment(Qt::AlignCenter);
    m_footer->setTextFormat(Qt::PlainText);
    QFont small = font();
    small.setPixelSize(11);
    m_footer->setFont(small);
    QPalette grey = m_footer->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgba(colors::kSecondaryText));
    m_footer->setPalette(grey);
    layout->addWidget(m_footer);

    if (inputs.controller) {
        m_state = new QuilHomeState(this, std::move(inputs), std::move(services));
        connect(m_state, &QuilHomeState::rebuild, this, &QuilHome::build);
        connect(m_updateButton, &QPushButton::clicked, this, [this]() { spawn(m_state->showNativeUpdatePage()); });
    }
    build();
}

QuilHome::~QuilHome() {
    if (m_state != nullptr) {
        m_state->dispose();
    }
}

void QuilHome::setInputs(QuilHomeInputs inputs) {
    m_inputs = inputs;
    if (m_state != nullptr) {
        m_state->setInputs(std::move(inputs));
    }
    build();
}

void QuilHome::setAppVersion(const std::optional<QString>& version) {
    QuilHomeInputs next = m_state != nullptr ? m_state->inputs() : m_inputs;
    next.appVersion = version;
    setInputs(std::move(next));
}

QString QuilHome::versionText() const {
    return m_footer->isHidden() ? QString() : m_footer->text();
}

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

void QuilHome::build() {
    const QuilHomeInputs& inputs = m_state != nullptr ? m_state->inputs() : m_inputs;
    const QString version = displayAppVersion(inputs.appVersion.value_or(QString()));
    m_footer->setText(version.isEmpty() ? QString() : QStringLiteral("Версия: ") + version);
    m_footer->setHidden(version.isEmpty());

    const double scale = m_state != nullptr ? m_state->environment().textScale() : 1.0;
    m_updateSlot->setFixedHeight(homeUpdateSlotHeight(font(), scale));
    const auto caption = homeUpdateStatus(inputs.desktopUpdates.get());
    m_updateButton->setText(caption.value_or(QString()));
    m_updateButton->setHidden(!caption);
}

}  // namespace quil
