#pragma once

#include <QString>
#include <QStringList>

#include <initializer_list>

namespace quil {

// Largest subscription body accepted, in UTF-8 bytes, before any decoding.
inline constexpr qsizetype kMaxSubscriptionBodyBytes = 6'291'456;

// Largest cache file read, in bytes; no snapshot text inside one can be longer.
inline constexpr qsizetype kMaxSubscriptionCacheBytes = 8'388'608;

// Deepest nesting of containers accepted in any JSON of the subscription layer (markers, the
// catalogue, the picker presentation, an XHTTP "extra", snapshots and cache files). The deepest
// valid document, the picker presentation, needs 3 (object, array, entry object).
inline constexpr int kMaxSubscriptionJsonDepth = 4;

// The body as text: trimmed, and unless it starts the way plain text does (with one of
// `plainStarts`, case counting), taken as base64 (blanks removed, lenient alphabets, strict
// UTF-8). Throws FormatException.
QString decodeSubscriptionBody(const QString& body, std::initializer_list<QLatin1String> plainStarts);

// The text without leading and trailing Unicode white space (U+FEFF included).
QStringView trimmedView(QStringView text);

// Lines split at CR LF, LF or CR, each trimmed of Unicode white space: views over the text, or
// strings of their own.
QList<QStringView> subscriptionLineViews(QStringView text);
QStringList subscriptionLines(const QString& text);

}  // namespace quil
