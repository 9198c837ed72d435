/*
 * Turns a subscription body into text and text into trimmed lines. A body with a known plain start
 * is returned after trimming; another goes through blank removal, base64 and strict UTF-8, and
 * either decoding step can refuse it. The line splitter works on views, and the string version
 * copies what it finds.
 */
#include "app/quil/data/subscription_text.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/utils/text_codec.h"

#include <algorithm>

namespace quil {

QString decodeSubscriptionBody(const QString& body, std::initializer_list<QLatin1String> plainStarts) {
    const QString trimmed = trimUnicode(body);
    for (const QLatin1String start : plainStarts) {
        if (trimmed.startsWith(start)) {
            return trimmed;
        }
    }
    QString compact;
    compact.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        if (!isUnicodeBlank(c)) {
            compact += c;
        }
    }
    // Wrapped base64 has line breaks inside it, which trimming the ends leaves in place, so the
    // decoder gets the compacted copy.
    const auto bytes = decodeBase64Lenient(compact);
    if (!bytes) {
        throw FormatException(QStringLiteral("Invalid base64 body"));
    }
    auto text = decodeUtf8Strict(*bytes);
    if (!text) {
        throw FormatException(QStringLiteral("Invalid UTF-8 body"));
    }
    return *text;
}

// Only the view narrows, so the caller must keep the underlying text alive. A wholly blank text
// ends as an empty view.
QStringView trimmedView(QStringView text) {
    while (!text.isEmpty() && isUnicodeBlank(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && isUnicodeBlank(text.back())) {
        text.chop(1);
    }
    return text;
}

// Blank lines are kept, so an empty text gives one empty line and "a\n" gives "a" and "".
QList<QStringView> subscriptionLineViews(QStringView text) {
    QList<QStringView> lines;
    // The next line breaks of each kind, found with the library's fast search and each used
    // until it is passed.
    const qsizetype size = text.size();
    qsizetype nextLf = text.indexOf(QLatin1Char('\n'));
    qsizetype nextCr = text.indexOf(QLatin1Char('\r'));
    qsizetype start = 0;
    for (;;) {
        if (nextLf >= 0 && nextLf < start) {
            nextLf = text.indexOf(QLatin1Char('\n'), start);
        }
        if (nextCr >= 0 && nextCr < start) {
            nextCr = text.indexOf(QLatin1Char('\r'), start);
        }
        const qsizetype end = std::min(nextLf < 0 ? size : nextLf, nextCr < 0 ? size : nextCr);
        lines << trimmedView(text.sliced(start, end - start));
        if (end == size) {
            return lines;
        }
        // CR LF counts as one break: in "a\r\nb" the CR is at 1, so the next line starts at 3.
        start = end + (end == nextCr && end + 1 < size && text[end + 1] == QLatin1Char('\n') ? 2 : 1);
    }
}

QStringList subscriptionLines(const QString& text) {
    QStringList lines;
    for (const QStringView line : subscriptionLineViews(text)) {
        lines << line.toString();
    }
    return lines;
}

}  // namespace quil
