#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

#include <optional>
#include <vector>

namespace quil {

class LinkUri;

// A link split into views over its text: the split LinkUri makes, without a string of its own
// for each part. Rules that read every link of a subscription once work on it, and build the
// canonical text once at the end. The text must outlive the view.
class LinkView {
public:
    // nullopt when the text is not a link with a scheme.
    static std::optional<LinkView> parse(QStringView text);
    // Views over the parts of `uri`, which must outlive them.
    static LinkView of(const LinkUri& uri);

    QStringView scheme;  // lower case
    bool hasAuthority = false;
    QStringView userInfo;  // as written
    bool userInfoWritten = false;  // an "@" in the authority, even with nothing before it
    QStringView host;  // decoded and lower case; IPv6 without brackets
    std::optional<int> port;
    bool portWritten = false;
    QStringView path;                    // as written
    std::optional<QStringView> query;     // as written, without '?'
    std::optional<QStringView> fragment;  // as written, without '#'

    // The host as a string, shared with the view when decoding made one.
    QString hostString() const;

private:
    // The scheme and host when lowering or decoding changed them; the views then view these.
    QString m_schemeStorage;
    QString m_hostStorage;
};

// A query's items decoded once, in link order ('+' is a space). Each key and value views the
// link's text where decoding leaves it as written, and a string of its own otherwise. The text
// must outlive it.
class QueryView {
public:
    struct Item {
        QStringView key;
        QStringView value;
    };

    // nullopt when an escape is broken.
    static std::optional<QueryView> decode(std::optional<QStringView> query);

    qsizetype size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.isEmpty(); }
    const Item* begin() const { return m_items.cbegin(); }
    const Item* end() const { return m_items.cend(); }
    // The first value of the key.
    std::optional<QStringView> value(QLatin1String key) const;
    bool hasRepeatedKey() const;

private:
    QVarLengthArray<Item, 16> m_items;
    std::vector<QString> m_decoded;
};

// The parts a link is written from.
struct LinkParts {
    QStringView scheme;
    bool hasAuthority = false;
    QStringView userInfo;
    QStringView host;
    std::optional<int> port;
    QStringView path;
    std::optional<QStringView> query;
    std::optional<QStringView> fragment;
};

// The text of a link: scheme, "//", user info and "@" (when there is any), host (IPv6 in
// brackets), port, path, query and fragment.
QString writeLink(const LinkParts& parts);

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
    // Whether a key occurs more than once among the items.
    static bool hasRepeatedKey(const QueryItems& items);

    std::optional<QString> decodedUserInfo() const;
    std::optional<QString> decodedFragment() const;

    // Replaces the query with `items`, each value form-encoded.
    void setQueryItems(const QueryItems& items);
    QString toString() const;
};

// Appends an item to a query being built: '&' unless it is the first, then the key, '=' and the
// value, both form-encoded.
void appendQueryItem(QString& query, QStringView key, QStringView value);

}  // namespace quil
