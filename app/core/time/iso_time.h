#pragma once

#include "app/core/time/clock.h"

#include <QString>

#include <optional>

namespace quil {

// UTC ISO 8601 as our stored documents write it: "2026-03-01T07:00:00.000Z", with three more
// digits when the microseconds are not zero. Finer parts of the time are dropped.
QString formatIsoUtc(WallTime time);

// Reads a UTC time written as formatIsoUtc writes it, and the near forms of the same shape: a
// time without seconds, a fraction of 1 to 9 digits after "." or ",", and no fraction at all.
// The text must end in "Z": a numeric offset is refused, so a stored time never depends on a
// zone. Digits finer than microseconds are dropped. nullopt for anything else.
std::optional<WallTime> parseIsoUtc(const QString& text);

}  // namespace quil
