#include "app/utils/link_uri.h"

#include "app/utils/text_codec.h"

#include <QSet>

namespace quil {

namespace {

bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

std::optional<QString> formDecode(const QString& text) {
    QString plus = text;
    plus.replace(QLatin1Char('+'), QLatin1Char(' '));
    return percentDecode(plus);
}

}  // namespace

std::optional<LinkUri> LinkUri::parse(const QString& text) {
    LinkUri uri;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char(':')) {
            colon = i;
            break;
        }
        if (!isSchemeChar(text[i], i == 0)) {
            return std::nullopt;
        }
    }
    if (colon <= 0) {
        return std::nullopt;
    }
    uri.scheme = text.left(colon).toLower();
    QString rest = text.mid(colon + 1);

    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        uri.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        uri.query = rest.mid(question + 1);
        rest.truncate(question);
    }
    if (rest.startsWith(QStringLiteral("//"))) {
        uri.hasAuthority = true;
        rest = rest.mid(2);
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        QString authority = slash >= 0 ? rest.left(slash) : rest;
        uri.path = slash >= 0 ? rest.mid(slash) : QString();
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0) {
            uri.userInfoWritten = true;
            uri.userInfo = authority.left(at);
            authority = authority.mid(at + 1);
        }
        QString portText;
        if (authority.startsWith(QLatin1Char('['))) {
            const qsizetype close = authority.indexOf(QLatin1Char(']'));
            if (close < 0) {
                return std::nullopt;
            }
            uri.host = authority.mid(1, close - 1).toLower();
            const QString after = authority.mid(close + 1);
            if (!after.isEmpty()) {
                if (!after.startsWith(QLatin1Char(':'))) {
                    return std::nullopt;
                }
                portText = after.mid(1);
                uri.portWritten = true;
            }
        } else {
            const qsizetype portColon = authority.lastIndexOf(QLatin1Char(':'));
            if (portColon >= 0) {
                portText = authority.mid(portColon + 1);
                uri.portWritten = true;
                authority.truncate(portColon);
            }
            auto host = percentDecode(authority);
            if (!host) {
                return std::nullopt;
            }
            uri.host = host->toLower();
            if (uri.host.contains(QLatin1Char(' ')) || hasControlCharacter(uri.host)) {
                return std::nullopt;
            }
        }
        if (uri.portWritten) {
            if (portText.isEmpty()) {
                // "host:" writes no port at all.
                uri.portWritten = false;
            } else {
                bool ok = false;
                const int port = portText.toInt(&ok, 10);
                if (!ok || port < 0 || port > 65535 || !portText.front().isDigit()) {
                    return std::nullopt;
                }
                uri.port = port;
            }
        }
    } else {
        uri.path = rest;
    }
    return uri;
}

std::optional<LinkUri::QueryItems> LinkUri::queryItems() const {
    QueryItems items;
    if (!query || query->isEmpty()) {
        return items;
    }
    for (const QString& pair : query->split(QLatin1Char('&'))) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        auto key = formDecode(eq >= 0 ? pair.left(eq) : pair);
        auto value = formDecode(eq >= 0 ? pair.mid(eq + 1) : QString());
        if (!key || !value) {
            return std::nullopt;
        }
        items.append({*key, *value});
    }
    return items;
}

std::optional<QString> LinkUri::queryValue(const QString& key) const {
    const auto items = queryItems();
    if (!items) {
        return std::nullopt;
    }
    for (const auto& [k, v] : *items) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

bool LinkUri::hasQueryKey(const QString& key) const {
    return queryValue(key).has_value();
}

bool LinkUri::hasRepeatedQueryKey() const {
    const auto items = queryItems();
    if (!items) {
        return false;
    }
    QSet<QString> seen;
    for (const auto& item : *items) {
        if (seen.contains(item.first)) {
            return true;
        }
        seen.insert(item.first);
    }
    return false;
}

std::optional<QString> LinkUri::decodedUserInfo() const {
    return percentDecode(userInfo);
}

std::optional<QString> LinkUri::decodedFragment() const {
    return fragment ? percentDecode(*fragment) : std::optional<QString>(QString());
}

void LinkUri::setQueryItems(const QueryItems& items) {
    if (items.isEmpty()) {
        query.reset();
        return;
    }
    QStringList parts;
    for (const auto& [key, value] : items) {
        parts << formEncode(key) + QLatin1Char('=') + formEncode(value);
    }
    query = parts.join(QLatin1Char('&'));
}

QString LinkUri::toString() const {
    QString out = scheme + QLatin1Char(':');
    if (hasAuthority) {
        out += QStringLiteral("//");
        if (!userInfo.isEmpty()) {
            out += userInfo + QLatin1Char('@');
        }
        out += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        if (port) {
            out += QLatin1Char(':') + QString::number(*port);
        }
    }
    out += path;
    if (query) {
        out += QLatin1Char('?') + *query;
    }
    if (fragment) {
        out += QLatin1Char('#') + *fragment;
    }
    return out;
}

}  // namespace quil
