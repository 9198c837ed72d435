/*
 * Keeps pages in a stacked layout and lays dialog barriers and one transient message over them as
 * plain children. Pages and barriers live in two lists, so a dialog covers the whole stack rather
 * than belonging to one page. Changes to the page list end in showTop(), which picks the current
 * page, settles the focus and restores the stacking order. A route leaves the list before its
 * future completes, so code waiting on it finds the stack already changed. Back requests from
 * Escape and from an application-wide mouse filter meet in handleBack().
 */
#include "app/features/root/root_navigator.h"

#include "app/core/logging/logger.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/modal_barrier.h"
#include "app/features/root/transient_message.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QStackedLayout>

#include <algorithm>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("RootNavigator"));
    return instance;
}

// Runs a step once after the next paint of a window; dies with the widget it serves.
class PaintWatcher final : public QObject {
public:
    // Being a child of `context`, the watcher is destroyed with it, and a step still queued is
    // dropped.
    PaintWatcher(QWidget* context, std::function<void()> step)
        : QObject(context), m_window(context->window()), m_step(std::move(step)) {
        m_window->installEventFilter(this);
        m_window->update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A window whose children cover it wholly never gets a paint event of its own; its
        // update request, which paints the dirty children, comes in either case.
        const bool painting = event->type() == QEvent::Paint ||
                              (event->type() == QEvent::UpdateRequest && m_window && m_window->isVisible());
        if (watched == m_window && painting && m_step) {
            // One frame can bring both an update request and a paint event; leaving the filter at
            // the first keeps the step from being queued twice.
            m_window->removeEventFilter(this);
            // The rest of the frame is painted within this event; the step runs after it.
            QMetaObject::invokeMethod(
                this,
                [this]() {
                    // The step is moved to a local first, so it stays alive even if it destroys
                    // `context` and this watcher with it.
                    auto step = std::move(m_step);
                    deleteLater();
                    step();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    std::function<void()> m_step;
};

// The mouse's back button, wherever it is pressed (a field would keep the press for itself),
// goes where the focus is, like Escape, not to what lies under the pointer.
class BackButtonFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress ||
            static_cast<QMouseEvent*>(event)->button() != Qt::BackButton) {
            return false;
        }
        // An application filter also sees the press on its way to the native window object, which
        // is no QWidget; that one passes, and the press is taken when it reaches a widget.
        auto* pressed = qobject_cast<QWidget*>(watched);
        if (pressed == nullptr) {
            return false;
        }
        RootNavigator* target = RootNavigator::of(QApplication::focusWidget());
        // With no navigator around the focus, or one in another window, the pressed widget decides
        // instead.
        if (target == nullptr || target->window() != pressed->window()) {
            target = RootNavigator::of(pressed);
        }
        if (target == nullptr) {
            return false;
        }
        target->handleBack();
        return true;
    }
};

// One filter serves all navigators, nested ones included. It belongs to the application, and the
// QPointer turns null with it, so a later application object gets a new filter.
void watchBackButton() {
    static QPointer<BackButtonFilter> filter;
    if (filter.isNull() && QCoreApplication::instance() != nullptr) {
        filter = new BackButtonFilter(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(filter);
    }
}

}  // namespace

RootNavigator::RootNavigator(QWidget* parent, Scheduler* scheduler)
    : QWidget(parent),
      m_scheduler(scheduler != nullptr ? *scheduler : SystemClock::instance()),
      m_pages(new QStackedLayout(this)),
      m_message(new TransientMessage(m_scheduler, this)) {
    setObjectName(QString::fromLatin1("rootNav"));
    m_pages->setContentsMargins(0, 0, 0, 0);
    watchBackButton();
}

RootNavigator::~RootNavigator() {
    // Whoever waits for a page or dialog learns that it is gone.
    auto routes = std::exchange(m_routes, {});
    for (auto& route : routes) {
        if (route.page) {
            // Pages still held as children are deleted in the QWidget destructor, after `m_routes`
            // is gone; a connection left in place would then call forget() on dead members.
            disconnect(route.page, &QObject::destroyed, this, nullptr);
        }
        route.popped.complete(QVariant());
    }
    // The loop runs over a list moved out of the member, because the closer set in pushDialog()
    // erases from `m_barriers`.
    for (auto& barrier : std::exchange(m_barriers, {})) {
        if (barrier && barrier->dialog() != nullptr) {
            barrier->dialog()->finish();
        }
    }
}

RootNavigator* RootNavigator::of(const QWidget* widget) {
    for (auto* at = widget; at != nullptr; at = at->parentWidget()) {
        if (auto* navigator = qobject_cast<RootNavigator*>(const_cast<QWidget*>(at))) {
            return navigator;
        }
    }
    return nullptr;
}

// Climbs to the direct child of the innermost navigator and asks only that navigator; a dialog in
// an outer one does not count.
bool RootNavigator::isCurrent(const QWidget* widget) {
    for (auto* at = widget; at != nullptr; at = at->parentWidget()) {
        if (auto* navigator = qobject_cast<const RootNavigator*>(at->parentWidget())) {
            // The message is a direct child too, but neither page nor barrier, so isTop() would
            // wrongly say it is covered.
            if (at != navigator->m_message) {
                return navigator->isTop(at);
            }
        }
    }
    return true;
}

void RootNavigator::afterNextPaint(QWidget* context, std::function<void()> step) {
    new PaintWatcher(context, std::move(step));
}

// The newest living barrier decides alone; pages are considered only when there is none.
bool RootNavigator::isTop(const QWidget* child) const {
    for (auto it = m_barriers.rbegin(); it != m_barriers.rend(); ++it) {
        if (*it) {
            return it->data() == child;
        }
    }
    return !m_routes.empty() && m_routes.back().page == child;
}

void RootNavigator::addRoute(QWidget* page, RouteSettings settings, bool asHome) {
    logger().debug((asHome ? QStringLiteral("home ") : QStringLiteral("push ")) + settings.name);
    connect(page, &QObject::destroyed, this, [this](QObject* gone) { forget(gone); });
    Route route{page, page, std::move(settings), {}};
    if (asHome) {
        m_pages->insertWidget(0, page);
        if (m_routes.empty()) {
            m_routes.push_back(std::move(route));
        } else {
            // The new home takes the slot before the old one closes. With pages A, B, a new home C
            // gives C, B, and B stays on top.
            closeRoute(std::exchange(m_routes.front(), std::move(route)), QVariant());
        }
    } else {
        m_pages->addWidget(page);
        m_routes.push_back(std::move(route));
    }
    showTop();
}

void RootNavigator::setHome(QWidget* home, RouteSettings settings) {
    addRoute(home, std::move(settings), true);
}

QWidget* RootNavigator::home() const {
    return m_routes.empty() ? nullptr : m_routes.front().page.data();
}

SharedFuture<QVariant> RootNavigator::push(QWidget* page, RouteSettings settings) {
    addRoute(page, std::move(settings), false);
    return m_routes.back().popped.future();
}

bool RootNavigator::pop(QVariant result) {
    // The home is never popped; `result` is then dropped.
    if (m_routes.size() <= 1) {
        return false;
    }
    Route top = std::move(m_routes.back());
    m_routes.pop_back();
    logger().debug(QStringLiteral("pop ") + top.settings.name);
    closeRoute(std::move(top), std::move(result));
    showTop();
    return true;
}

// The page may be running the code that closes it, so its deletion is deferred. Until then it is
// still a child of the navigator, hence hide(); the disconnect keeps its later destruction from
// reaching forget().
void RootNavigator::closeRoute(Route route, QVariant result) {
    if (route.page) {
        disconnect(route.page, &QObject::destroyed, this, nullptr);
        m_pages->removeWidget(route.page);
        route.page->hide();
        route.page->deleteLater();
    }
    route.popped.complete(std::move(result));
}

void RootNavigator::forget(const QObject* page) {
    // Searched by address, since the route's QPointer is already null when `destroyed` is emitted.
    // If the home goes from A, B, then B becomes the first route and can no longer be popped.
    const auto found = std::ranges::find(m_routes, page, &Route::identity);
    if (found == m_routes.end()) {
        return;
    }
    Route route = std::move(*found);
    m_routes.erase(found);
    route.popped.complete(QVariant());
    showTop();
}

void RootNavigator::showTop() {
    if (QWidget* top = topPage()) {
        m_pages->setCurrentWidget(top);
    }
    // Making a page current raises it above its siblings, so the overlays have to be raised again
    // afterwards.
    focusTop();
    raiseOverlays();
}

SharedFuture<QVariant> RootNavigator::showDialog(DialogView* dialog) {
    Completer<QVariant> closed;
    pushDialog(dialog, [closed](QVariant result) mutable { closed.complete(std::move(result)); });
    return closed.future();
}

void RootNavigator::pushDialog(DialogView* dialog, std::function<void(QVariant)> closed) {
    auto* barrier = new ModalBarrier(dialog, this);
    barrier->setGeometry(rect());
    m_barriers.emplace_back(barrier);
    QPointer<ModalBarrier> guard(barrier);
    QPointer<RootNavigator> self(this);
    // Both pointers are checked because the dialog may close after the navigator or barrier is
    // gone; `closed` runs in either case. It runs last, when the barrier has left the list, so it
    // can open another dialog.
    dialog->setCloser([self, guard, closed = std::move(closed)](QVariant result) {
        if (self && guard) {
            std::erase(self->m_barriers, guard);
            guard->hide();
            guard->deleteLater();
            self->focusTop();
        }
        closed(std::move(result));
    });
    barrier->show();
    barrier->raise();
    // Gives the dialog its geometry now instead of at a later layout event.
    barrier->layout()->activate();
    dialog->setFocus(Qt::OtherFocusReason);
}

// One request does one thing. With a staying page under a dialog, the first closes the dialog and
// the next does nothing: a staying page above the home also keeps the request from `backAtHome`.
void RootNavigator::handleBack() {
    for (auto it = m_barriers.rbegin(); it != m_barriers.rend(); ++it) {
        if (*it && (*it)->dialog() != nullptr) {
            (*it)->dialog()->finish();
            return;
        }
    }
    if (m_routes.size() > 1) {
        if (m_routes.back().settings.back == BackBehaviour::pop) {
            pop();
        }
        return;
    }
    if (!m_routes.empty() && m_routes.front().settings.back == BackBehaviour::pop) {
        Q_EMIT backAtHome();
    }
}

void RootNavigator::showMessage(const QString& text, Duration duration) {
    m_message->showText(text, duration);
    raiseOverlays();
}

QString RootNavigator::message() const {
    return m_message->shownText();
}

int RootNavigator::pageCount() const {
    return static_cast<int>(m_routes.size());
}

QWidget* RootNavigator::topPage() const {
    return m_routes.empty() ? nullptr : m_routes.back().page.data();
}

QStringList RootNavigator::routeNames() const {
    QStringList names;
    for (const auto& route : m_routes) {
        names << route.settings.name;
    }
    return names;
}

std::vector<DialogView*> RootNavigator::dialogs() const {
    std::vector<DialogView*> shown;
    for (const auto& barrier : m_barriers) {
        if (barrier && barrier->dialog() != nullptr) {
            shown.push_back(barrier->dialog());
        }
    }
    return shown;
}

// Escape is accepted even when handleBack() changes nothing; otherwise it would travel up to an
// outer navigator and go back there.
bool RootNavigator::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Only reached when nothing inside took the key: the focus lies in this navigator and in
        // no navigator nested in it.
        event->accept();
        handleBack();
        return true;
    }
    return QWidget::event(event);
}

void RootNavigator::focusTop() {
    QWidget* top = topPage();
    // An open dialog keeps the focus, and below, a focus already inside the top page is left
    // alone, so a field is not robbed of it.
    if (top == nullptr || !m_barriers.empty()) {
        return;
    }
    const QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || !top->isAncestorOf(focus)) {
        top->setFocus(Qt::OtherFocusReason);
    }
}

// Each raise() puts its widget above the earlier ones: the message, then dialogs from oldest to
// newest, so a message lies beneath an open dialog.
void RootNavigator::raiseOverlays() {
    m_message->raise();
    for (auto& barrier : m_barriers) {
        if (barrier) {
            barrier->raise();
        }
    }
}

void RootNavigator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Barriers and message are outside the stacked layout, so their geometry must follow the
    // navigator's size by hand.
    for (auto& barrier : m_barriers) {
        if (barrier) {
            barrier->setGeometry(rect());
        }
    }
    m_message->place(size());
}

}  // namespace quil
