// The openers of the pages the home pushes from its controls: the settings page, the guide, and
// the connection check and the problem report in the home's frame. Each holds the page flag
// through `open` while its page is up.
#include "app/quil/ui/home/quil_home_state.h"

#include "app/core/async/shared_future.h"
#include "app/core/async/spawn.h"
#include "app/core/error/app_error.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/guide/app_guide.h"
#include "app/quil/ui/home/home_detail_frame.h"
#include "app/quil/ui/home/home_report_page.h"
#include "app/quil/ui/home/home_speed_page.h"

#include <QWidget>

#include <exception>

namespace quil {

// The home is passed as a QPointer because it may go while the page is up. `make` runs only after
// a navigator was found, so no page widget is built that has nowhere to go.
QCoro::Task<void> QuilHomeState::pushPage(QPointer<QuilHomeState> self, const char* route,
                                          std::function<QWidget*()> make) {
    RootNavigator* navigator = self ? self->navigator() : nullptr;
    if (navigator == nullptr) {
        throw StateError(QStringLiteral("The page %1 has nowhere to go").arg(QString::fromLatin1(route)));
    }
    const auto closed = navigator->push(make(), {QString::fromLatin1(route)});
    (void)co_await closed;
}

QCoro::Task<void> QuilHomeState::openSettings() {
    // Stricter than the guide and the detail pages, which test the page flag alone: settings also
    // stay shut under the update page and while the app is not resumed.
    if (m_pageOpen || m_updatePageOpen || !m_resumed) {
        co_return;
    }
    QPointer<QuilHomeState> self(this);
    std::function<QCoro::Task<void>()> show = [self]() {
        // `self` is used unchecked in the maker: pushPage has just reached the navigator through
        // it and calls the maker without waiting in between.
        return pushPage(self, kSettingsRoute, [self]() -> QWidget* {
            if (!self->m_services.settingsPage) {
                throw StateError(QStringLiteral("The home has no settings page"));
            }
            // Stays empty without a console, which tells the settings page that there is none to
            // open.
            std::function<void()> onBlackBox;
            if (self->m_inputs.blackBox) {
                onBlackBox = [self]() {
                    if (self) {
                        spawn(self->openBlackBox());
                    }
                };
            }
            return self->m_services.settingsPage(self->m_inputs.controller, self->m_inputs.access,
                                                 std::move(onBlackBox));
        });
    };
    // The failure is held back so that the update offer below is made on both ways out, and only
    // then passed on.
    std::exception_ptr failure;
    try {
        co_await open(HomeOverlay::page, std::move(show));
    } catch (...) {
        failure = std::current_exception();
    }
    // An update that became available while the settings were up is offered at once.
    if (self) {
        self->maybeOfferUpdate();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> QuilHomeState::openGuide() {
    if (m_pageOpen) {
        co_return;
    }
    // The page is made when `show` runs, so the guide gets the modes visible at that moment.
    std::function<QCoro::Task<void>()> show = [self = QPointer<QuilHomeState>(this)]() {
        return pushPage(self, AppGuide::kRouteName,
                        [self]() -> QWidget* { return new AppGuide(true, self->m_inputs.controller->visibleModes()); });
    };
    co_await open(HomeOverlay::page, std::move(show));
}

QCoro::Task<void> QuilHomeState::openDetail(HomeDetail detail) {
    if (m_pageOpen) {
        co_return;
    }
    std::function<QCoro::Task<void>()> show = [self = QPointer<QuilHomeState>(this), detail]() {
        return showDetail(self, detail);
    };
    co_await open(HomeOverlay::page, std::move(show));
}

QCoro::Task<void> QuilHomeState::showDetail(QPointer<QuilHomeState> self, HomeDetail detail) {
    const bool speed = detail == HomeDetail::speed;
    std::exception_ptr failure;
    try {
        // Awaiting inside the try also brings a failed push here, so a running measurement is
        // stopped before the failure goes on to open().
        auto shown = pushPage(self, speed ? kSpeedRoute : kReportRoute, [self, speed]() -> QWidget* {
            QuilHomeState& state = *self;
            QWidget* body = speed ? makeSpeedBody(state) : makeReportBody(state);
            return new HomeDetailFrame(speed ? HomeDetailFrame::kSpeedTitle : HomeDetailFrame::kReportTitle, body,
                                       state.m_services.environment);
        });
        co_await std::move(shown);
    } catch (...) {
        failure = std::current_exception();
    }
    // A measurement started on the check does not outlive it; the page flag is still held here.
    if (speed && self && self->m_attached && self->m_measuring) {
        // This only cancels. m_measuring stays set until startCheck() has its result back and
        // clears it, so a new check can't start before the old one has ended.
        self->stopCheck();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quil
