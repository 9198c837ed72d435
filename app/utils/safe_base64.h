#pragma once

#include <QString>

namespace quil {

// The text decoded as base64 (either alphabet, padding optional) and then as strict UTF-8; the
// input unchanged when either step fails. For content that may or may not be base64-wrapped.
QString safeDecodeBase64(const QString& text);

}  // namespace quil
