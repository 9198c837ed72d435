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

// Reads an ISO 8601 date with an optional time and zone, as services write them: "2026-03-01",
// "2026-03-01T07:00", "2026-03-01 07:00:00.123456+03:00", "20260301T070000Z". The time is
// hours, optionally minutes and seconds, with "T", "t" or a space before it; a fraction of any
// length follows the seconds (digits finer than microseconds are dropped); the zone is "Z" or an
// offset of hours with optional minutes. A text without a zone is local time, as the system's zone
// has it. nullopt for anything else, for a field out of its range, and for a time outside what a
// WallTime holds.
std::optional<WallTime> parseIsoInstant(const QString& text);

}  // namespace quil
