#pragma once

#include "app/core/preferences/preferences_notifier.h"

#include <QPointF>
#include <QSizeF>

#include <optional>

namespace quil {

// The cells of the general preference keys. Other areas declare their own cells next to the code
// that owns them.
class Preferences {
public:
    using BoolCell = NotifierProvider<PreferencesNotifier<bool>>;
    using PositionCell = NotifierProvider<PreferencesNotifier<std::optional<QPointF>, std::optional<QString>>>;
    using SizeCell = NotifierProvider<PreferencesNotifier<QSizeF, QString>>;

    static const BoolCell silentStart;
    static const BoolCell startedByUser;
    static const BoolCell disableMemoryLimit;
    // The window's top-left corner, none until the window was first placed.
    static const PositionCell windowPosition;
    static const SizeCell windowSize;
    static const BoolCell windowMaximized;
};

}  // namespace quil
