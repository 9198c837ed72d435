#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quil {

// The two-letter codes that have a round flag image (RoundFlag), in alphabetical order. "xx",
// the image set's unknown flag, is not among them.
const QStringList& flagCodes();

// The country whose flag emoji opens `text`: its lower-case two-letter code, or none when the
// text does not start with a flag of a known country. Only the very first user-perceived
// character counts (a flag further on, or after a leading space, gives none); a flag followed by
// the emoji variation selector counts as the flag. Servers of the subscriptions carry their
// country this way in front of their names.
std::optional<QString> manualServerFlagCountry(const std::optional<QString>& text);

// The first user-perceived character (extended grapheme cluster) of `text`; empty for an empty
// text.
QString firstGrapheme(const QString& text);

}  // namespace quil
