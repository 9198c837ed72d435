#include "app/features/bootstrap/bootstrap.h"

#include "app/core/analytics/analytics_controller.h"
#include "app/core/app_info/app_info.h"
#include "app/core/async/timing.h"
#include "app/core/directories/app_directories.h"
#include "app/core/events/app_log_service_provider.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/logging/log_path_resolver.h"
#include "app/core/logging/log_repository_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/logging/logger_controller.h"
#include "app/core/preferences/debug_mode_notifier.h"
#include "app/core/preferences/preferences_migration.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/auto_start/auto_start_notifier.h"
#include "app/features/bootstrap/error_handlers.h"
#include "app/features/bootstrap/launch_screen.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/features/root/app.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/window/window_notifier.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

#include <QApplication>
#include <QEvent>

namespace quil {

namespace {

const Logger& bootstrapLogger() {
    return Logger::get(QStringLiteral("bootstrap"));
}

// Results are taken into named locals before they are returned: g++ 12 can destroy the
// temporary of `co_return co_await ...` twice.
template <typename T>
QCoro::Task<T> awaitFuture(SharedFuture<T> future) {
    T value = co_await future;
    co_return value;
}

template <typename T>
QCoro::Task<T> readyValue(T value) {
    co_return value;
}

QCoro::Task<Unit> migratePreferences(std::shared_ptr<KeyValueStore> store) {
    auto migrated = co_await PreferencesMigration(store).migrate();
    if (!migrated) {
        const ErrorPtr& error = migrated.error();
        bootstrapLogger().error(QStringLiteral("preferences migration failed"), error,
                                error ? error->trace() : StackTrace{});
        error.rethrow();
    }
    co_return unit;
}

// Readies the in-process core only; no helper session is opened at start-up.
QCoro::Task<Unit> initCore(std::shared_ptr<NimbrelCoreService> core) {
    co_await core->init();
    co_return unit;
}

// Logs when the first frame of the root view's window is drawn: the moment start-up ends for the
// user, which the start-up benchmark (bench/startup) reads. Children that cover the window paint
// in its place, so any paint within the window counts. Goes with the root view.
class FirstFrameMark final : public QObject {
public:
    explicit FirstFrameMark(QWidget* root) : QObject(root), m_root(root) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == m_root->window()) {
            qApp->removeEventFilter(this);
            // The rest of the frame is painted within this event; the mark follows it.
            QMetaObject::invokeMethod(this, [this]() { mark(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void mark() {
        const QSize size = m_root->window()->size();
        Logger::get(QStringLiteral("window"))
            .info(QStringLiteral("first frame drawn [%1x%2]").arg(size.width()).arg(size.height()));
        deleteLater();
    }

    QWidget* m_root;
};

QCoro::Task<Unit> raiseLogLevel() {
    LoggerController::postInit();
    co_return unit;
}

}  // namespace

Bootstrap::Bootstrap() : Bootstrap(Options{}) {}

Bootstrap::Bootstrap(Options options)
    : m_options(std::move(options)),
      m_scheduler(m_options.scheduler != nullptr ? m_options.scheduler : &SystemClock::instance()),
      m_clock(m_options.clock != nullptr ? m_options.clock : &SystemClock::instance()),
      m_launchScreen(std::make_unique<LaunchScreen>()) {}

Bootstrap::~Bootstrap() {
    if (m_previousHandler) {
        setUncaughtErrorHandler(std::move(*m_previousHandler));
    }
    // The root view lives in the window, which a cell owns; it goes first, while the cells it
    // listens to are still there.
    delete m_root.data();
    m_container.reset();
}

qint64 Bootstrap::elapsedMs(MonoTime since) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->monotonicNow() - since).count();
}

template <typename T>
QCoro::Task<T> Bootstrap::initStep(QString name, Work<T> work, StepKind kind) {
    const MonoTime started = m_clock->monotonicNow();
    bootstrapLogger().info(QStringLiteral("initializing [") + name + QLatin1Char(']'));
    try {
        auto running = SharedFuture<T>::fromTask(work());
        if (kind == StepKind::tolerated) {
            // A limit only ends the wait: the work goes on and may still finish later.
            running = SharedFuture<T>::fromTask(withTimeout(running, kToleratedLimit, *m_scheduler, name));
        }
        T value = co_await running;
        bootstrapLogger().debug(QStringLiteral("[%1] initialized in %2ms").arg(name).arg(elapsedMs(started)));
        co_return value;
    } catch (...) {
        const ErrorPtr error = ErrorPtr::current();
        if (kind == StepKind::tolerated && error.as<UnsupportedError>() != nullptr) {
            // The desktop lacks what the step sets up (a system tray): a state of this machine that
            // nobody has to act on, not a fault.
            bootstrapLogger().info(QLatin1Char('[') + name + QStringLiteral("] not available: ") + error->message());
        } else {
            bootstrapLogger().error(QLatin1Char('[') + name + QStringLiteral("] error initializing"), error,
                                    error ? error->trace() : StackTrace{});
        }
        throw;
    }
}

template <typename T>
QCoro::Task<std::optional<T>> Bootstrap::safeInitStep(QString name, Work<T> work) {
    try {
        auto step = initStep<T>(std::move(name), std::move(work), StepKind::tolerated);
        T value = co_await std::move(step);
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        // Already logged by the step.
        co_return std::nullopt;
    }
}

void Bootstrap::start() {
    spawn(runOrQuit());
}

QCoro::Task<void> Bootstrap::runOrQuit() {
    try {
        co_await run();
    } catch (...) {
        if (!m_badSettings) {
            throw;
        }
    }
    if (m_badSettings) {
        // Queued: the program may not have entered its event loop yet.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), []() { QCoreApplication::exit(kBadSettingsStatus); }, Qt::QueuedConnection);
    }
}

void Bootstrap::installServiceSettings() {
    if (m_options.settings) {
        ServiceSettings::install(std::move(*m_options.settings));
        m_options.settings.reset();
        return;
    }
    const auto environment = m_options.environment ? m_options.environment : ServiceSettings::processEnvironment();
    auto settings = ServiceSettings::read(environment);
    if (!settings) {
        m_badSettings = true;
        bootstrapLogger().error(settings.error());
        throw FormatException(settings.error());
    }
    ServiceSettings::install(std::move(*settings));
}

QCoro::Task<void> Bootstrap::run() {
    LoggerController::preInit();
    // Read once, before anything is shown or written: every step after may reach the service.
    installServiceSettings();
    // The launch screen stays up until the root view runs.
    m_launchScreen->show();
    m_previousHandler = setUncaughtErrorHandler([](const ErrorPtr& error) {
        ErrorHandlers::logPlatformDispatcherError(error, error ? error->trace() : StackTrace{});
    });
    const MonoTime started = m_clock->monotonicNow();

    std::vector<Override> overrides{environmentProvider.overrideWithValue(Environment::prod)};
    overrides.insert(overrides.end(), m_options.testOverrides.begin(), m_options.testOverrides.end());
    m_container = std::make_unique<Container>(
        ContainerOptions{.overrides = std::move(overrides), .scheduler = m_scheduler, .observer = &m_observer});
    Container* c = m_container.get();

    Work<Directories> directories = [c]() { return awaitFuture(c->future(appDirectoriesProvider)); };
    co_await initStep<Directories>(QStringLiteral("directories"), std::move(directories));
    c->read(appLogServiceProvider);
    LoggerController::init(c->read(logPathResolverProvider).appFile());

    Work<AppInfoEntity> appInfo = [c]() { return awaitFuture(c->future(appInfoProvider)); };
    const AppInfoEntity info = co_await initStep<AppInfoEntity>(QStringLiteral("app info"), std::move(appInfo));

    Work<std::shared_ptr<KeyValueStore>> preferences = [c]() { return awaitFuture(c->future(sharedPreferencesProvider)); };
    const auto store = co_await initStep<std::shared_ptr<KeyValueStore>>(QStringLiteral("preferences"), std::move(preferences));

    Work<bool> analytics = [c]() { return readyValue(c->read(analyticsControllerProvider)); };
    if (co_await initStep<bool>(QStringLiteral("analytics"), std::move(analytics))) {
        Work<Unit> enable = [c]() {
            c->notifier(analyticsControllerProvider)->enableAnalytics();
            return readyValue(unit);
        };
        co_await initStep<Unit>(QStringLiteral("analytics"), std::move(enable));
    }

    Work<Unit> migration = [store]() { return migratePreferences(store); };
    co_await initStep<Unit>(QStringLiteral("preferences migration"), std::move(migration));
    c->read(debugModeNotifierProvider);

    Work<std::shared_ptr<WindowNotifier>> windowController = [c]() { return awaitFuture(c->future(windowNotifierProvider)); };
    const auto window = co_await initStep<std::shared_ptr<WindowNotifier>>(QStringLiteral("window controller"),
                                                                         std::move(windowController));
    // The window waits for the root view; it appears once the launch screen goes.
    window->holdFirstFrame();

    Work<bool> autoStart = [c]() { return awaitFuture(c->notifier(autoStartNotifierProvider)->ready()); };
    co_await initStep<bool>(QStringLiteral("auto start service"), std::move(autoStart));

    Work<std::shared_ptr<LogRepository>> logsRepository = [c]() { return awaitFuture(c->future(logRepositoryProvider)); };
    co_await initStep<std::shared_ptr<LogRepository>>(QStringLiteral("logs repository"), std::move(logsRepository));

    Work<Unit> loggerController = []() { return raiseLogLevel(); };
    co_await initStep<Unit>(QStringLiteral("logger controller"), std::move(loggerController));
    // One entry per line of the banner: no log entry spans lines.
    for (const QString& line : info.format().split(QLatin1Char('\n'))) {
        bootstrapLogger().info(line);
    }

    Work<std::shared_ptr<ProfileRepository>> profileRepository = [c]() { return awaitFuture(c->future(profileRepositoryProvider)); };
    co_await initStep<std::shared_ptr<ProfileRepository>>(QStringLiteral("profile repository"), std::move(profileRepository));

    Work<std::shared_ptr<const Translations>> translations = [c]() { return awaitFuture(c->future(translationsProvider)); };
    co_await initStep<std::shared_ptr<const Translations>>(QStringLiteral("translations"), std::move(translations));

    Work<std::optional<ProfileEntity>> activeProfile = [c]() { return awaitFuture(c->future(activeProfileProvider)); };
    co_await safeInitStep<std::optional<ProfileEntity>>(QStringLiteral("active profile"), std::move(activeProfile));

    Work<Unit> core = [c]() { return initCore(c->read(nimbrelCoreServiceProvider)); };
    co_await initStep<Unit>(QStringLiteral("nimbrel-core"), std::move(core));

    Work<std::shared_ptr<SystemTrayNotifier>> tray = [c]() { return awaitFuture(c->future(systemTrayNotifierProvider)); };
    co_await safeInitStep<std::shared_ptr<SystemTrayNotifier>>(QStringLiteral("system tray"), std::move(tray));

    bootstrapLogger().info(QStringLiteral("bootstrap took [%1ms]").arg(elapsedMs(started)));

    m_root = new App(*c);
    window->setContent(m_root);
    // Gone rather than hidden: a hidden window keeps its native window and backing store.
    m_launchScreen.reset();
    window->releaseFirstFrame();
    if (window->showRequested()) {
        new FirstFrameMark(m_root);
    }
}

}  // namespace quil
