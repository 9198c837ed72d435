#include "app/features/root/root_navigator.h"

#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/mac_vpn_permission_gate.h"
#include "app/features/root/modal_barrier.h"
#include "app/features/root/required_update_gate.h"

#include <QLayout>
#include <QStackedLayout>

namespace quil {

RootNavigator::RootNavigator(QWidget* parent) : QWidget(parent), m_pages(new QStackedLayout(this)) {
    setObjectName(QString::fromLatin1("rootNav"));
    m_pages->setContentsMargins(0, 0, 0, 0);
}

RootNavigator::~RootNavigator() = default;

QWidget* RootNavigator::wrap(QWidget* page) {
    return new RequiredUpdateGate(new MacVpnPermissionGate(page));
}

void RootNavigator::setHome(QWidget* home) {
    QWidget* previous = m_pages->count() > 0 ? m_pages->widget(0) : nullptr;
    const bool homeOnTop = m_pages->count() <= 1;
    m_pages->insertWidget(0, wrap(home));
    if (previous != nullptr) {
        m_pages->removeWidget(previous);
        previous->deleteLater();
    }
    if (homeOnTop) {
        m_pages->setCurrentIndex(0);
    }
    for (auto& barrier : m_barriers) {
        if (barrier) {
            barrier->raise();
        }
    }
}

void RootNavigator::push(QWidget* page) {
    m_pages->setCurrentIndex(m_pages->addWidget(wrap(page)));
}

void RootNavigator::pop() {
    if (m_pages->count() <= 1) {
        return;
    }
    QWidget* top = m_pages->widget(m_pages->count() - 1);
    m_pages->removeWidget(top);
    top->deleteLater();
    m_pages->setCurrentIndex(m_pages->count() - 1);
}

void RootNavigator::pushDialog(DialogView* dialog, std::function<void(QVariant)> closed) {
    auto* barrier = new ModalBarrier(dialog, this);
    barrier->setGeometry(rect());
    m_barriers.emplace_back(barrier);
    QPointer<ModalBarrier> guard(barrier);
    dialog->setCloser([this, guard, closed = std::move(closed)](QVariant result) {
        if (guard) {
            std::erase(m_barriers, guard);
            guard->hide();
            guard->deleteLater();
        }
        closed(std::move(result));
    });
    barrier->show();
    barrier->raise();
    barrier->layout()->activate();
    dialog->setFocus(Qt::OtherFocusReason);
}

int RootNavigator::pageCount() const {
    return m_pages->count();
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

void RootNavigator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (auto& barrier : m_barriers) {
        if (barrier) {
            barrier->setGeometry(rect());
        }
    }
}

}  // namespace quil
