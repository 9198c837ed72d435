#pragma once

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/container/container_observer.h"
#include "app/core/time/clock.h"
#include "app/features/root/app.h"
#include "app/quil/data/service_settings.h"

#include <qcoro/qcorotask.h>

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

class LaunchScreen;

// The app's start-up: holds the launch screen, sets logging and the error handlers up, makes the
// one container of the run, runs the named steps one after another and then starts the root
// view. Lives for the whole run: it owns the container.
class Bootstrap {
public:
    struct Options {
        // Replacements for tests only; the app starts with none.
        std::vector<Override> testOverrides;
        // Runs the tolerated steps' limits and the container's delays; the system clock when null.
        Scheduler* scheduler = nullptr;
        // Times the steps; the system clock when null.
        const Clock* clock = nullptr;
        // Where the service settings are read from; the process's environment when empty.
        ServiceSettings::Environment environment;
        // Settings the program already read (it checks them before it claims its instance, so a
        // start refused for them writes nothing); when set, `environment` is not read.
        std::optional<ServiceSettings> settings;
    };

    static constexpr Duration kToleratedLimit = std::chrono::milliseconds(1000);
    // The program's exit status when the service settings are unusable (EX_CONFIG).
    static constexpr int kBadSettingsStatus = 78;

    Bootstrap();
    explicit Bootstrap(Options options);
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // The whole start-up; fails with the error of the first fatal step that fails, leaving the
    // launch screen up and no root view. Unusable service settings fail it before anything is
    // shown or written.
    QCoro::Task<void> run();
    // Runs the start-up without waiting; a failure goes to the platform error handler, except
    // unusable service settings, which end the program with kBadSettingsStatus.
    void start();

    // Null until `run` has made it.
    Container* container() const { return m_container.get(); }
    // Null until start-up has finished.
    App* root() const { return m_root; }
    // Null once the root view has replaced it.
    LaunchScreen* launchScreen() const { return m_launchScreen.get(); }

private:
    template <typename T>
    using Work = std::function<QCoro::Task<T>()>;

    // A tolerated step is given up after kToleratedLimit and its failure does not end the start-up.
    enum class StepKind { fatal, tolerated };

    template <typename T>
    QCoro::Task<T> initStep(QString name, Work<T> work, StepKind kind = StepKind::fatal);
    template <typename T>
    QCoro::Task<std::optional<T>> safeInitStep(QString name, Work<T> work);

    QCoro::Task<void> runOrQuit();
    void installServiceSettings();
    qint64 elapsedMs(MonoTime since) const;

    Options m_options;
    Scheduler* m_scheduler;
    const Clock* m_clock;
    ContainerObserver m_observer;
    std::unique_ptr<LaunchScreen> m_launchScreen;
    std::unique_ptr<Container> m_container;
    QPointer<App> m_root;
    std::optional<UncaughtErrorHandler> m_previousHandler;
    bool m_badSettings = false;
};

}  // namespace quil
