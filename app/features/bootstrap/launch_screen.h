#pragma once

#include <QWidget>

namespace quil {

// The window that stands in for the app while it starts. Start-up closes it once the root view
// runs; a start-up that fails leaves it up.
class LaunchScreen final : public QWidget {
    Q_OBJECT
public:
    explicit LaunchScreen(QWidget* parent = nullptr);
};

}  // namespace quil
