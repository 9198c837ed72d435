#include "app/features/window/window_notifier.h"

#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/lifecycle/desktop_app_lifecycle.h"

#include <QVBoxLayout>

namespace quil {

WindowNotifier::WindowNotifier() : m_window(std::make_unique<QWidget>()) {
    m_window->setWindowTitle(QStringLiteral("Quilmar"));
    m_window->setMinimumSize(kMinWidth, kMinHeight);
    m_window->resize(kMinWidth, kMinHeight);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
}

WindowNotifier::~WindowNotifier() = default;

QCoro::Task<void> WindowNotifier::show(bool focus) {
    m_showRequested = true;
    m_focusRequested = focus;
    apply();
    co_return;
}

void WindowNotifier::holdFirstFrame() {
    m_held = true;
}

void WindowNotifier::releaseFirstFrame() {
    m_held = false;
    apply();
}

void WindowNotifier::setContent(QWidget* content) {
    auto* layout = m_window->layout();
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(content);
}

void WindowNotifier::apply() {
    if (m_held || !m_showRequested) {
        return;
    }
    m_window->setAttribute(Qt::WA_ShowWithoutActivating, !m_focusRequested);
    m_window->show();
    if (m_focusRequested) {
        m_window->raise();
        m_window->activateWindow();
    }
}

QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifier(CellRef ref) {
    auto notifier = std::make_shared<WindowNotifier>();
    if (auto* desktop = dynamic_cast<DesktopAppLifecycle*>(ref.read(appLifecycleProvider).get())) {
        desktop->setMainWindow(notifier->window());
    }
    co_return notifier;
}

}  // namespace quil
