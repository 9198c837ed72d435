#pragma once

#include <QString>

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
