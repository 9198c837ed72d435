#include "app/quil/data/subscription_text.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/utils/text_codec.h"

namespace quil {

QString decodeSubscriptionBody(const QString& body, const QRegularExpression& plainStart) {
    const QString trimmed = trimUnicode(body);
    if (plainStart.match(trimmed).hasMatch()) {
        return trimmed;
    }
    QString compact;
    compact.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        if (!isUnicodeBlank(c)) {
            compact += c;
        }
    }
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

QStringList subscriptionLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == QLatin1Char('\n') || text[i] == QLatin1Char('\r')) {
            lines << trimUnicode(text.mid(start, i - start));
            if (i + 1 < text.size() && text[i] == QLatin1Char('\r') && text[i + 1] == QLatin1Char('\n')) {
                ++i;
            }
            start = i + 1;
        }
    }
    return lines;
}

}  // namespace quil
