/*
 * Hides chosen widgets from assistive technologies and sends announcements as alert events. Hiding
 * sets a dynamic property on the widget; a factory, installed on first use, looks for that mark
 * when Qt needs an accessible interface and supplies one that reports the widget as invisible.
 * Announcements first pass through one observer function shared by the whole process.
 */
#include "app/core/view/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace quil {

namespace {

constexpr auto kHiddenProperty = "quilHiddenFromAccessibility";

class HiddenAccessible final : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

    QAccessible::State state() const override {
        // Only the two flags below are overridden; the rest is the widget's real state.
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        state.focusable = false;
        return state;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// Returned by reference, so that setAnnouncementObserver can replace the stored function.
std::function<void(QWidget*)>& announcementObserver() {
    static std::function<void(QWidget*)> observer;
    return observer;
}

QAccessibleInterface* hiddenFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(kHiddenProperty).toBool()) {
        return new HiddenAccessible(widget);
    }
    // Null leaves the object to Qt's other factories, so an unmarked widget keeps its normal
    // interface.
    return nullptr;
}

}  // namespace

void hideFromAccessibility(QWidget* widget) {
    // The static's initialiser runs once, so hiding many widgets still installs a single factory.
    static const bool installed = [] {
        QAccessible::installFactory(&hiddenFactory);
        return true;
    }();
    static_cast<void>(installed);
    widget->setProperty(kHiddenProperty, true);
}

bool isHiddenFromAccessibility(const QWidget* widget) {
    return widget->property(kHiddenProperty).toBool();
}

void announce(QWidget* widget) {
    if (const auto& observer = announcementObserver()) {
        observer(widget);
    }
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

void setAnnouncementObserver(std::function<void(QWidget*)> observer) {
    announcementObserver() = std::move(observer);
}

}  // namespace quil
