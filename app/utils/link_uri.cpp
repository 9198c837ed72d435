/*
 * Splits a link into scheme, authority, path, query and fragment, and writes a link back from such
 * parts. LinkView::parse does the splitting over the caller's text; LinkUri::parse runs it and
 * copies the result into strings of its own. The LinkUri query helpers go through
 * QueryView::decode and decode the query afresh on every call. Views point at the source text or,
 * where lowering or decoding changed a part, at strings held by the view object, so neither may go
 * while a view is in use. In the other direction, LinkUri::toString hands views of its members to
 * writeLink.
 */
#include "app/utils/link_uri.h"

#include "app/utils/text_codec.h"

#include <QSet>

#include <algorithm>
#include <charconv>

namespace quil {

namespace {

// A scheme opens with a letter; digits, '+', '-' and '.' count only after it, so "h2:" passes and
// "2h:" does not.
bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Whether lowering the text leaves it as it is, told without lowering it: true for ASCII
// without capitals; other text is lowered to find out.
bool isPlainLowerAscii(QStringView text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || (u >= 'A' && u <= 'Z')) {
            return false;
        }
    }
    return true;
}

// Without '%' or '+' form decoding has nothing to change, which lets QueryView::decode keep a view
// of the raw text instead of allocating.
bool needsFormDecoding(QStringView text) {
    for (const QChar c : text) {
        if (c.unicode() == '%' || c.unicode() == '+') {
            return true;
        }
    }
    return false;
}

// Whether a key occurs twice: pair by pair for the usual few items, through a set beyond that.
template <typename Key, typename Items, typename KeyOf>
bool repeatsAKey(const Items& items, KeyOf keyOf) {
    // Sixteen items cost at most 120 comparisons and no allocation; longer lists pay for a set so
    // that the work does not grow with the square of the count.
    constexpr qsizetype kPairwiseKeyCheck = 16;
    if (items.size() <= kPairwiseKeyCheck) {
        for (qsizetype i = 1; i < items.size(); ++i) {
            for (qsizetype j = 0; j < i; ++j) {
                if (keyOf(items[i]) == keyOf(items[j])) {
                    return true;
                }
            }
        }
        return false;
    }
    QSet<Key> seen;
    seen.reserve(items.size());
    for (const auto& item : items) {
        if (seen.contains(keyOf(item))) {
            return true;
        }
        seen.insert(keyOf(item));
    }
    return false;
}

}  // namespace

std::optional<LinkView> LinkView::parse(QStringView text) {
    LinkView view;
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
    // Catches text with no colon (-1), including empty text, and an empty scheme such as ":x" (0).
    if (colon <= 0) {
        return std::nullopt;
    }
    if (isPlainLowerAscii(text.left(colon))) {
        view.scheme = text.left(colon);
    } else {
        // `scheme` only points at characters, so the lowered text has to live in the view object.
        // It survives returning or copying the LinkView because QString hands over or shares its
        // heap buffer.
        view.m_schemeStorage = text.left(colon).toString().toLower();
        view.scheme = view.m_schemeStorage;
    }
    QStringView rest = text.sliced(colon + 1);

    // The fragment goes first, since a '?' after '#' belongs to it: "a:b#c?d" has the fragment
    // "c?d" and no query. Cutting both before the authority is read also keeps a '/', '@' or ':'
    // inside them from being taken for a separator.
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        view.fragment = rest.sliced(hash + 1);
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        view.query = rest.sliced(question + 1);
        rest.truncate(question);
    }
    // Without "//" there is no host or port to find, and all that is left is the path: "a:b/c"
    // gives "b/c".
    if (!rest.startsWith(QLatin1String("//"))) {
        view.path = rest;
        return view;
    }
    view.hasAuthority = true;
    rest = rest.sliced(2);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    QStringView authority = slash >= 0 ? rest.left(slash) : rest;
    if (slash >= 0) {
        view.path = rest.sliced(slash);
    }
    // The last '@' is the separator, so an unescaped one inside the user info stays there:
    // "a@b@host" splits into "a@b" and "host".
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        view.userInfoWritten = true;
        view.userInfo = authority.left(at);
        authority = authority.sliced(at + 1);
    }
    QStringView portText;
    // Brackets are handled apart because the colons inside them are not port separators. For
    // "[::1]:443" `close` is 4, the host is "::1" and `after` is ":443"; anything but a colon
    // after the bracket rejects the link.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return std::nullopt;
        }
        const QStringView inside = authority.mid(1, close - 1);
        if (isPlainLowerAscii(inside)) {
            view.host = inside;
        } else {
            view.m_hostStorage = inside.toString().toLower();
            view.host = view.m_hostStorage;
        }
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':'))) {
                return std::nullopt;
            }
            portText = after.sliced(1);
            view.portWritten = true;
        }
    } else {
        const qsizetype portColon = authority.lastIndexOf(QLatin1Char(':'));
        if (portColon >= 0) {
            portText = authority.sliced(portColon + 1);
            view.portWritten = true;
            authority.truncate(portColon);
        }
        // '%' is plain ASCII itself, so it needs its own test before the text can be viewed
        // undecoded.
        if (!authority.contains(QLatin1Char('%')) && isPlainLowerAscii(authority)) {
            view.host = authority;
        } else {
            auto host = percentDecode(authority);
            if (!host) {
                return std::nullopt;
            }
            // Lowering comes after decoding, because an escape can produce a capital: "%41b"
            // becomes "ab".
            view.m_hostStorage = std::move(*host).toLower();
            view.host = view.m_hostStorage;
        }
        // Checked on the decoded host, so a space written as "%20" is refused like a bare one.
        if (view.host.contains(QLatin1Char(' ')) || hasControlCharacter(view.host)) {
            return std::nullopt;
        }
    }
    if (view.portWritten) {
        if (portText.isEmpty()) {
            // "host:" writes no port at all.
            view.portWritten = false;
        } else {
            bool ok = false;
            const int port = portText.toInt(&ok, 10);
            // The first-character test is needed because toInt accepts a sign: "+443" would
            // otherwise pass as 443. Port 0 is accepted.
            if (!ok || port < 0 || port > 65535 || !portText.front().isDigit()) {
                return std::nullopt;
            }
            view.port = port;
        }
    }
    return view;
}

LinkView LinkView::of(const LinkUri& uri) {
    LinkView view;
    view.scheme = uri.scheme;
    view.hasAuthority = uri.hasAuthority;
    view.userInfo = uri.userInfo;
    view.userInfoWritten = uri.userInfoWritten;
    view.host = uri.host;
    view.port = uri.port;
    view.portWritten = uri.portWritten;
    view.path = uri.path;
    // An absent query and an empty one stay distinct, since writeLink puts a '?' for the second;
    // the fragment is treated the same way.
    if (uri.query) {
        view.query = QStringView(*uri.query);
    }
    if (uri.fragment) {
        view.fragment = QStringView(*uri.fragment);
    }
    return view;
}

QString LinkView::hostString() const {
    return m_hostStorage.isNull() ? host.toString() : m_hostStorage;
}

std::optional<QueryView> QueryView::decode(std::optional<QStringView> query) {
    QueryView view;
    // No query and an empty query both give an empty list; nullopt is kept for a query that cannot
    // be decoded.
    if (!query || query->isEmpty()) {
        return view;
    }
    // A decoded part is a string of its own; moving the string keeps the characters in place,
    // so views of it stay valid as the list grows.
    const auto part = [&view](QStringView raw) -> std::optional<QStringView> {
        if (!needsFormDecoding(raw)) {
            return raw;
        }
        auto decoded = formDecode(raw);
        if (!decoded) {
            return std::nullopt;
        }
        view.m_decoded.push_back(std::move(*decoded));
        return QStringView(view.m_decoded.back());
    };
    for (const QStringView pair : query->tokenize(QLatin1Char('&'))) {
        // Stray separators make no items: "a=1&&b=2&" gives two.
        if (pair.isEmpty()) {
            continue;
        }
        // Splitting precedes decoding, so an escaped '&' or '=' stays inside its part. Only the
        // first '=' divides: "k=a=b" has the value "a=b", and "k" alone has an empty value.
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const auto key = part(eq >= 0 ? pair.left(eq) : pair);
        const auto value = part(eq >= 0 ? pair.sliced(eq + 1) : QStringView());
        // One broken part discards the whole query, so callers never see a partial list.
        if (!key || !value) {
            return std::nullopt;
        }
        view.m_items.append({*key, *value});
    }
    return view;
}

std::optional<QStringView> QueryView::value(QLatin1String key) const {
    for (const Item& item : m_items) {
        if (item.key == key) {
            return item.value;
        }
    }
    return std::nullopt;
}

bool QueryView::hasRepeatedKey() const {
    return repeatsAKey<QStringView>(m_items, [](const Item& item) { return item.key; });
}

QString writeLink(const LinkParts& parts) {
    // Sized once and written through a pointer: a subscription writes hundreds of these.
    const bool bracketed = parts.hasAuthority && parts.host.contains(QLatin1Char(':'));
    char portDigits[16];
    qsizetype portLength = 0;
    if (parts.hasAuthority && parts.port) {
        portLength = std::to_chars(portDigits, portDigits + sizeof portDigits, *parts.port).ptr - portDigits;
    }
    qsizetype size = parts.scheme.size() + 1 + parts.path.size();
    if (parts.hasAuthority) {
        size += 2 + parts.host.size() + (bracketed ? 2 : 0) + (parts.port ? 1 + portLength : 0);
        size += parts.userInfo.isEmpty() ? 0 : parts.userInfo.size() + 1;
    }
    size += parts.query ? parts.query->size() + 1 : 0;
    size += parts.fragment ? parts.fragment->size() + 1 : 0;

    QString out(size, Qt::Uninitialized);
    QChar* write = out.data();
    const auto put = [&write](QStringView part) {
        std::copy(part.begin(), part.end(), write);
        write += part.size();
    };
    put(parts.scheme);
    *write++ = QLatin1Char(':');
    if (parts.hasAuthority) {
        *write++ = QLatin1Char('/');
        *write++ = QLatin1Char('/');
        if (!parts.userInfo.isEmpty()) {
            put(parts.userInfo);
            *write++ = QLatin1Char('@');
        }
        if (bracketed) {
            *write++ = QLatin1Char('[');
        }
        put(parts.host);
        if (bracketed) {
            *write++ = QLatin1Char(']');
        }
        if (parts.port) {
            *write++ = QLatin1Char(':');
            for (qsizetype i = 0; i < portLength; ++i) {
                *write++ = QLatin1Char(portDigits[i]);
            }
        }
    }
    // No '/' is added here; a path parsed after an authority carries its own leading slash.
    put(parts.path);
    if (parts.query) {
        *write++ = QLatin1Char('?');
        put(*parts.query);
    }
    if (parts.fragment) {
        *write++ = QLatin1Char('#');
        put(*parts.fragment);
    }
    return out;
}

void appendQueryItem(QString& query, QStringView key, QStringView value) {
    // Every item writes its '=', so only the first finds the query empty.
    if (!query.isEmpty()) {
        query.append(QLatin1Char('&'));
    }
    appendFormEncoded(query, key);
    query.append(QLatin1Char('='));
    appendFormEncoded(query, value);
}

std::optional<LinkUri> LinkUri::parse(const QString& text) {
    const auto view = LinkView::parse(text);
    if (!view) {
        return std::nullopt;
    }
    LinkUri uri;
    uri.scheme = view->scheme.toString();
    uri.hasAuthority = view->hasAuthority;
    uri.userInfo = view->userInfo.toString();
    uri.userInfoWritten = view->userInfoWritten;
    uri.host = view->hostString();
    uri.port = view->port;
    uri.portWritten = view->portWritten;
    uri.path = view->path.toString();
    if (view->query) {
        uri.query = view->query->toString();
    }
    if (view->fragment) {
        uri.fragment = view->fragment->toString();
    }
    return uri;
}

std::optional<LinkUri::QueryItems> LinkUri::queryItems() const {
    const auto decoded = QueryView::decode(query ? std::optional<QStringView>(*query) : std::nullopt);
    if (!decoded) {
        return std::nullopt;
    }
    QueryItems items;
    items.reserve(decoded->size());
    for (const auto& item : *decoded) {
        items.append({item.key.toString(), item.value.toString()});
    }
    return items;
}

// A broken escape anywhere in the query gives nullopt, just as a missing key does; use queryItems
// to tell them apart. A key without a value gives an empty string.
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

// False also when the query cannot be decoded. Keys are compared in decoded form.
bool LinkUri::hasRepeatedQueryKey() const {
    const auto items = queryItems();
    return items && hasRepeatedKey(*items);
}

bool LinkUri::hasRepeatedKey(const QueryItems& items) {
    return repeatsAKey<QString>(items, [](const auto& item) -> const QString& { return item.first; });
}

std::optional<QString> LinkUri::decodedUserInfo() const {
    return percentDecode(userInfo);
}

// A link without a fragment gives an empty string, not nullopt, so nullopt is left for a failed
// decoding.
std::optional<QString> LinkUri::decodedFragment() const {
    return fragment ? percentDecode(*fragment) : std::optional<QString>(QString());
}

void LinkUri::setQueryItems(const QueryItems& items) {
    if (items.isEmpty()) {
        // Resetting, rather than storing an empty string, keeps toString from writing a bare '?'.
        query.reset();
        return;
    }
    qsizetype plain = 0;
    for (const auto& [key, value] : items) {
        // The 2 covers '=' and '&'. Escapes can make the text longer than this, so it is only a
        // first reservation and the string may still grow.
        plain += key.size() + value.size() + 2;
    }
    QString joined;
    joined.reserve(plain);
    for (const auto& [key, value] : items) {
        appendQueryItem(joined, key, value);
    }
    query = std::move(joined);
}

// The views last only for this call, which is enough because writeLink copies the characters into
// the new string.
QString LinkUri::toString() const {
    return writeLink({scheme, hasAuthority, userInfo, host, port, path,
                      query ? std::optional<QStringView>(*query) : std::nullopt,
                      fragment ? std::optional<QStringView>(*fragment) : std::nullopt});
}

}  // namespace quil
