/*
 * Checks the fixed character shapes of link parts by length first and then each character, with no
 * decoding, trimming or case change.
 */
#include "app/utils/link_syntax.h"

namespace quil {

namespace {

bool isHexDigit(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isUuidText(QStringView text) {
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Dashes stand at 8, 13, 18 and 23, after groups of 8, 4, 4 and 4 digits; a dash elsewhere
        // fails as a non-hex digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

// Both bounds are inclusive, a minimum of 0 accepts empty text, and an odd number of digits
// passes.
bool isHexText(QStringView text, qsizetype minLength, qsizetype maxLength) {
    if (text.size() < minLength || text.size() > maxLength) {
        return false;
    }
    for (const QChar c : text) {
        if (!isHexDigit(c.unicode())) {
            return false;
        }
    }
    return true;
}

bool isRealityPublicKey(QStringView text) {
    if (text.size() != 43) {
        return false;
    }
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace quil
