#pragma once

#include "app/features/root/root_navigator.h"
#include "app/quil/ui/home/quil_home_state.h"
#include "tests/support/async_test_util.h"
#include "tests/support/held_diagnostics_backend.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/view_test_environment.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

namespace quil::test {

// The home's state over a controller seeded with the service's fixture, a held support client,
// the lifecycle set by hand and every timer on a fake clock, in a plain home widget at the bottom
// of a shown window's root navigator. The site check and the console are stand-in pages that
// record what the home gave them.
class HomeStateRig {
public:
    HomeStateRig() {
        h.seed();
        window.resize(900, 700);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
    }

    ~HomeStateRig() {
        delete window.layout();
        delete navigator;
        h.controller->dispose();
    }

    QuilHomeServices services() {
        QuilHomeServices given;
        given.environment = view.environment;
        given.clock = &view.clock;
        given.scheduler = &view.clock;
        given.lifecycle = view.lifecycle;
        given.createBackend = [this]() -> std::shared_ptr<DiagnosticsBackend> { return backend; };
        given.siteDiagnosticPage = [this](SiteDiagnosticsPage::Inputs inputs) -> QWidget* {
            siteInputs.push_back(std::move(inputs));
            return new QLabel(QStringLiteral("site check"));
        };
        given.blackBoxPage = [this](std::shared_ptr<BlackBoxController> controller) -> QWidget* {
            consoles.push_back(std::move(controller));
            if (refuseConsole) {
                throw StateError(QStringLiteral("no console here"));
            }
            return new QLabel(QStringLiteral("console"));
        };
        return given;
    }

    QuilHomeInputs inputs() {
        QuilHomeInputs given;
        given.controller = h.controller;
        given.appVersion = QStringLiteral("1.4.2+57");
        given.blackBox = blackBox;
        given.diagnostics = diagnostics;
        return given;
    }

    // Makes the home and shows it in the window, past its first paint.
    QuilHomeState& start() {
        home = new QWidget();
        state = new QuilHomeState(home, inputs(), services());
        navigator->setHome(home);
        window.show();
        paint();
        return *state;
    }

    // Lets the window paint once and the steps waiting for that paint run.
    void paint() {
        bool painted = false;
        RootNavigator::afterNextPaint(home, [&painted]() { painted = true; });
        waitUntil([&]() { return painted; });
        FakeClock::drain();
    }

    ViewTestEnvironment view;
    QuilControllerHarness h;
    // The support client the home makes when it is handed none.
    std::shared_ptr<HeldDiagnosticsBackend> backend = std::make_shared<HeldDiagnosticsBackend>();
    // The support client handed to the home, if any.
    std::shared_ptr<DiagnosticsBackend> diagnostics;
    std::shared_ptr<BlackBoxController> blackBox;
    QWidget window;
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    QWidget* home = nullptr;
    QuilHomeState* state = nullptr;
    std::vector<SiteDiagnosticsPage::Inputs> siteInputs;
    std::vector<std::shared_ptr<BlackBoxController>> consoles;
    bool refuseConsole = false;
};

}  // namespace quil::test
