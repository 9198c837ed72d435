#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Follows the window's events and the app's exit requests around the application frame; the window feature owns that, so it only holds the frame.
class WindowWrapper final : public PassThroughView {
public:
    explicit WindowWrapper(QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("WindowWrapper"), child, parent) {}
};

}  // namespace quil
