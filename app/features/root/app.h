#pragma once

#include "app/core/async/stream.h"

#include <QWidget>

#include <optional>
#include <vector>

namespace quil {

class Container;
class RootNavigator;
class WindowWrapper;

// The root view: the window wrapper around the root navigator, whose home is the access gate
// around the home screen. The home is rebuilt whenever a cell it watches changes (the app's
// lifecycle, the mixed-proxy port, the app information); the tray cell is listened to only to
// keep it alive. Registers its navigator as the root navigator while it lives.
class App final : public QWidget {
    Q_OBJECT
public:
    explicit App(Container& container, QWidget* parent = nullptr);
    ~App() override;

    RootNavigator* navigator() const { return m_navigator; }
    int buildCount() const { return m_builds; }

private:
    void rebuild();

    Container& m_container;
    RootNavigator* m_navigator;
    std::vector<Subscription> m_subscriptions;
    int m_builds = 0;
};

}  // namespace quil
