#pragma once

#include "app/core/container/provider.h"

#include <QString>

#include <memory>

class QWidget;

namespace quil {

// The platform's share sheet: offers `text` to the user's other applications, anchored at
// `origin` (the control that asked) on screen. Failures stay inside: the sheet tells the user
// itself. Used on the event loop's thread.
class ShareSheet {
public:
    virtual ~ShareSheet() = default;
    virtual void share(const QString& text, QWidget* origin) = 0;
};

std::shared_ptr<ShareSheet> makeShareSheet(CellRef ref);
// The run's share sheet (on Linux the clipboard stand-in); tests put their own in its place.
inline const Provider<std::shared_ptr<ShareSheet>> shareSheetProvider{"shareSheetProvider", &makeShareSheet};

}  // namespace quil
