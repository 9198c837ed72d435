#pragma once

#include "app/core/container/future_provider.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace quil {

// The app's main window. Until the first frame is allowed (start-up holds it while the launch
// screen is up), a request to show it is remembered and carried out on release.
class WindowNotifier {
public:
    static constexpr int kMinWidth = 780;
    static constexpr int kMinHeight = 600;

    WindowNotifier();
    ~WindowNotifier();
    WindowNotifier(const WindowNotifier&) = delete;
    WindowNotifier& operator=(const WindowNotifier&) = delete;

    // Shows the window, activating it only with `focus`.
    QCoro::Task<void> show(bool focus = true);
    void holdFirstFrame();
    void releaseFirstFrame();
    // Puts `content` into the window (which owns it from then on), replacing what was there.
    void setContent(QWidget* content);

    QWidget* window() const { return m_window.get(); }
    bool showRequested() const { return m_showRequested; }

private:
    void apply();

    std::unique_ptr<QWidget> m_window;
    bool m_held = false;
    bool m_showRequested = false;
    bool m_focusRequested = false;
};

// Ready once the window exists with its saved size (the saved geometry and maximised state are
// the window feature's to restore).
QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifier(CellRef ref);
inline const FutureProvider<std::shared_ptr<WindowNotifier>> windowNotifierProvider{"windowNotifierProvider",
                                                                                    &makeWindowNotifier};

}  // namespace quil
