#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace quil {

// Largest subscription body accepted, in UTF-8 bytes, before any decoding.
inline constexpr qsizetype kMaxSubscriptionBodyBytes = 6'291'456;

// The body as text: trimmed, and unless it starts the way plain text does (`plainStart`), taken
// as base64 (blanks removed, lenient alphabets, strict UTF-8). Throws FormatException.
QString decodeSubscriptionBody(const QString& body, const QRegularExpression& plainStart);

// Lines split at CR LF, LF or CR, each trimmed of Unicode white space.
QStringList subscriptionLines(const QString& text);

}  // namespace quil
