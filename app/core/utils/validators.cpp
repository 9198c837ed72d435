#include "app/core/utils/validators.h"

#include <QRegularExpression>

namespace quil {

namespace {

// Host letters: a-z and every code unit from U+00A1 up. The engine reads code points, so the range
// runs to U+10FFFF; a character beyond U+FFFF, which is two code units of that range, still counts.
#define QUIL_HOST_CHAR "[a-z\\x{a1}-\\x{10ffff}0-9]"
#define QUIL_TLD_CHAR "[a-z\\x{a1}-\\x{10ffff}]"

}  // namespace

bool isUnicodeBlank(QChar c) {
    const char16_t u = c.unicode();
    return c.isSpace() || u == 0xFEFF || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) ||
           u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0x00A0 ||
           u == 0x0085;
}

bool isPort(const QString& text) {
    // \z, not $: a trailing newline must not pass.
    static const QRegularExpression pattern(QStringLiteral(
        "^([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])\\z"));
    return pattern.match(text).hasMatch();
}

bool isUrl(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        "^(?:(?:https?|ftp):\\/\\/)"
        "(?:[^" QUIL_UNICODE_BLANKS "]+(?::[^" QUIL_UNICODE_BLANKS "]*)?@)?"
        "(?:(?:[0-9]{1,3}\\.){3}[0-9]{1,3}|"
        // "(x+-?)*x+" written as the same language without nested repetition, so a long host
        // cannot make the engine backtrack exponentially.
        "(?:" QUIL_HOST_CHAR "+(?:-" QUIL_HOST_CHAR "+)*)"
        "(?:\\." QUIL_HOST_CHAR "+(?:-" QUIL_HOST_CHAR "+)*)*"
        "(?:\\.(?:" QUIL_TLD_CHAR "{2,})))"
        "(?::[0-9]{2,5})?"
        "(?:\\/[^" QUIL_UNICODE_BLANKS "]*)?"
        "#?[^\\n\\r\\x{2028}\\x{2029}]*\\z"));
    return pattern.match(trimUnicode(text).toLower()).hasMatch();
}

QString trimUnicode(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isUnicodeBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isUnicodeBlank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

}  // namespace quil
