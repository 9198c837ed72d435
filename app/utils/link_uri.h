#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace quil {

// A link (vless://, ss://, hysteria2://, awg://, https:// …) split into its parts the way the
// subscription rules read it. Scheme and host are lower case; the other parts keep their written
// (encoded) form, with decoding helpers. Query values use the form encoding ('+' is a space).
class LinkUri {
public:
    // nullopt when the text is not a link with a scheme.
    static std::optional<LinkUri> parse(const QString& text);

    QString scheme;
    bool hasAuthority = false;
    QString userInfo;  // as written
    bool userInfoWritten = false;  // an "@" in the authority, even with nothing before it
    QString host;      // lower case; IPv6 without brackets
    std::optional<int> port;
    bool portWritten = false;
    QString path;  // as written
    std::optional<QString> query;     // as written, without '?'
    std::optional<QString> fragment;  // as written, without '#'

    using QueryItems = QList<QPair<QString, QString>>;
    // Decoded query items in link order; nullopt when an escape is broken.
    std::optional<QueryItems> queryItems() const;
    std::optional<QString> queryValue(const QString& key) const;
    bool hasQueryKey(const QString& key) const;
    bool hasRepeatedQueryKey() const;

    std::optional<QString> decodedUserInfo() const;
    std::optional<QString> decodedFragment() const;

    // Replaces the query with `items`, each value form-encoded.
    void setQueryItems(const QueryItems& items);
    QString toString() const;
};

}  // namespace quil
