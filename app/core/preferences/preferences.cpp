/*
 * Defines the general preference cells, each tying a cell name and a storage key to a default.
 * create only captures these arguments in a factory, and the factory asks for the loaded store
 * when it runs. The two geometry cells add converters because the codec has no stored form for
 * points or sizes.
 */
#include "app/core/preferences/preferences.h"

#include "app/core/preferences/geometry_text.h"

namespace quil {

namespace {

// With no stored key the entry returns its default without calling this. A throw from toPoint is
// caught by the entry's read, which then gives no position.
std::optional<QPointF> positionFromText(const std::optional<QString>& text) {
    return text ? std::optional(GeometryText::toPoint(*text)) : std::nullopt;
}

// No position has no stored form; writing it fails like any value of a kind the store cannot hold.
std::optional<QString> positionToText(const std::optional<QPointF>& position) {
    return position ? std::optional(GeometryText::fromPoint(*position)) : std::nullopt;
}

}  // namespace

const Preferences::BoolCell Preferences::silentStart =
    PreferencesNotifier<bool>::create(QStringLiteral("silentStart"), QStringLiteral("silent_start"), false);

const Preferences::BoolCell Preferences::startedByUser =
    PreferencesNotifier<bool>::create(QStringLiteral("startedByUser"), QStringLiteral("started_by_user"), false);

// Unlike the other flags here, this one is true until a value is stored.
const Preferences::BoolCell Preferences::disableMemoryLimit = PreferencesNotifier<bool>::create(
    QStringLiteral("disableMemoryLimit"), QStringLiteral("disable_memory_limit"), true);

const Preferences::PositionCell Preferences::windowPosition =
    PreferencesNotifier<std::optional<QPointF>, std::optional<QString>>::create(
        QStringLiteral("windowPosition"), QStringLiteral("window_position"), std::nullopt,
        {.mapFrom = &positionFromText, .mapTo = &positionToText});

// A missing or unparsable text gives 1060 by 760.
const Preferences::SizeCell Preferences::windowSize = PreferencesNotifier<QSizeF, QString>::create(
    QStringLiteral("windowSize"), QStringLiteral("window_size"), QSizeF(1060, 760),
    {.mapFrom = &GeometryText::toSize, .mapTo = &GeometryText::fromSize});

const Preferences::BoolCell Preferences::windowMaximized = PreferencesNotifier<bool>::create(
    QStringLiteral("windowMaximized"), QStringLiteral("window_maximized"), false);

}  // namespace quil
