#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/time/clock.h"

#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <vector>

class QStackedLayout;

namespace quil {

class DialogView;
class ModalBarrier;
class TransientMessage;

// How a page answers a back request (Escape, the mouse's back button).
enum class BackBehaviour { pop, stay };

struct RouteSettings {
    QString name;  // a label for tests and logs; routes are never looked up by it
    BackBehaviour back = BackBehaviour::pop;
};

// A stack of pages with the home at the bottom and dialogs over the top page behind a barrier.
// The app's root navigator is one (App registers it as `rootNavKey`); the required-update gate
// holds a nested one. Only the top page is shown; those beneath keep their state.
//
// A back request goes to the innermost navigator holding the focus: it closes the top dialog,
// else pops the top page unless that page stays, else tells its home through `backAtHome`.
// Pushes and dialogs give what they were closed with (no result when the navigator goes first).
class RootNavigator final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kMessageDuration = std::chrono::seconds(4);

    // `scheduler` times the transient messages; the system clock when null. Must outlive it.
    explicit RootNavigator(QWidget* parent = nullptr, Scheduler* scheduler = nullptr);
    ~RootNavigator() override;

    // The innermost navigator holding `widget` (the navigator itself included), or null.
    static RootNavigator* of(const QWidget* widget);
    // Whether nothing lies above the page or dialog holding `widget` in its navigator. A widget
    // in no page counts as current.
    static bool isCurrent(const QWidget* widget);
    // Runs `step` once after the next paint of `context`'s window (asking for one), unless
    // `context` is gone by then. A hidden window paints when it is shown again.
    static void afterNextPaint(QWidget* context, std::function<void()> step);

    // Makes `home` the first page (the navigator takes it), replacing an earlier home; pages
    // above it stay.
    void setHome(QWidget* home, RouteSettings settings = {QStringLiteral("/")});
    QWidget* home() const;
    // Shows `page` over the top page (the navigator takes it). The future gives the result it is
    // popped with.
    SharedFuture<QVariant> push(QWidget* page, RouteSettings settings);
    // Removes the top page above the home with `result`; false when only the home is left.
    bool pop(QVariant result = {});
    // Shows `dialog` over everything (the navigator takes it); the future gives its result once
    // it closes, after which it is gone.
    SharedFuture<QVariant> showDialog(DialogView* dialog);
    void pushDialog(DialogView* dialog, std::function<void(QVariant)> closed);
    // What Escape and the mouse's back button do to this navigator.
    void handleBack();

    // A transient message over the current page for `duration`; a newer one replaces it.
    void showMessage(const QString& text, Duration duration = kMessageDuration);
    // The message shown now; empty when none is.
    QString message() const;

    int pageCount() const;
    QWidget* topPage() const;
    // From the home up.
    QStringList routeNames() const;
    std::vector<DialogView*> dialogs() const;

Q_SIGNALS:
    // A back request reached the home without closing anything.
    void backAtHome();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Route {
        const QObject* identity = nullptr;  // the page's address, still known while it is destroyed
        QPointer<QWidget> page;
        RouteSettings settings;
        Completer<QVariant> popped;
    };

    // Whether `child`, a page or a dialog's barrier of this navigator, has nothing above it.
    bool isTop(const QWidget* child) const;
    void addRoute(QWidget* page, RouteSettings settings, bool asHome);
    void closeRoute(Route route, QVariant result);
    // A page destroyed by others ends its route with no result.
    void forget(const QObject* page);
    void showTop();
    void focusTop();
    void raiseOverlays();

    Scheduler& m_scheduler;
    QStackedLayout* m_pages;
    std::vector<Route> m_routes;
    std::vector<QPointer<ModalBarrier>> m_barriers;
    TransientMessage* m_message;
};

}  // namespace quil
