#pragma once

#include <QString>

// The blanks that a pattern's \s stands for where it must know more than ASCII (the web
// platform's set: Unicode white space plus U+FEFF), as the body of a regular-expression class:
// "[" QUIL_UNICODE_BLANKS "]". Spelled out because the engine's own \s knows only ASCII.
#define QUIL_UNICODE_BLANKS \
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

namespace quil {

// A decimal port 1..65535 written without sign, blanks or leading zeros.
bool isPort(const QString& text);

// A web or ftp address with a host (dotted name with a top-level part, or IPv4 digits), as the
// option and profile checks accept it. Blanks around the text are ignored, and so is case.
bool isUrl(const QString& text);

// Unicode white space as the web platform's \s knows it, U+FEFF included.
bool isUnicodeBlank(QChar c);

// Removes leading and trailing Unicode white space, U+FEFF included.
QString trimUnicode(const QString& text);

}  // namespace quil
