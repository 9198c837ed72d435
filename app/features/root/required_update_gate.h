#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Covers everything beneath it (the permission gate, the navigator with every page and dialog)
// with the required update page while the installed build is below the minimum supported one;
// no update check exists yet, so it shows its child.
class RequiredUpdateGate final : public PassThroughView {
public:
    explicit RequiredUpdateGate(QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("RequiredUpdateGate"), child, parent) {}
};

}  // namespace quil
