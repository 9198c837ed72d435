/*
 * Recognises the identifiers, invitation links and display names of the access layer. The
 * identifier tests are pure pattern matches on the whole text. Link parsing builds on them: the
 * link is trimmed and parsed, its form is matched, and its fragment must then be a token.
 */
#include "app/quil/domain/access_rules.h"

#include "app/core/utils/validators.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/access_exception.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <QRegularExpression>

namespace quil {
namespace {

constexpr int kMostNameCodePoints = 80;
constexpr int kDefaultHttpsPort = 443;

// Anchored as a whole: a plain "$" would also match before a trailing line break.
QRegularExpression whole(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// A link without a port counts as port 443, so it matches only if the service origin uses that
// port too.
bool isWebForm(const LinkUri& uri) {
    const auto& origin = ServiceOrigin::current();
    return uri.scheme == QStringLiteral("https") && uri.hasAuthority && origin.isHost(uri.host) &&
           uri.port.value_or(kDefaultHttpsPort) == origin.port && uri.path == QStringLiteral("/invite");
}

// Any written port is refused here, since this form has no default to compare it with.
bool isAppForm(const LinkUri& uri) {
    return uri.scheme == QStringLiteral("quilvpn") && uri.hasAuthority && uri.host == QStringLiteral("activate") &&
           uri.path.isEmpty() && !uri.portWritten;
}

// Counts a surrogate pair once, at its high half, and a lone surrogate as one. A letter followed
// by an emoji outside the basic plane has size 3 but counts as 2.
qsizetype codePoints(const QString& text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())) {
            ++count;
        }
    }
    return count;
}

}  // namespace

bool isAccessId(const QString& text) {
    static const QRegularExpression pattern = whole(QStringLiteral("[a-f0-9]{32}"));
    return pattern.match(text).hasMatch();
}

// In the middle number "0" and "12" pass, while "012" and ten digits fail.
bool isAccessGrant(const QString& text) {
    static const QRegularExpression pattern = whole(QStringLiteral("[a-f0-9]{32}\\.(0|[1-9][0-9]{0,8})\\.[A-Za-z0-9_-]{43}"));
    return pattern.match(text).hasMatch();
}

// A grant never passes as a token, nor a token as a grant: the grant has a second dot, and the
// last part admits none.
bool isInviteToken(const QString& text) {
    static const QRegularExpression pattern = whole(QStringLiteral("[a-f0-9]{32}\\.[A-Za-z0-9_-]{43}"));
    return pattern.match(text).hasMatch();
}

bool isClaimSecret(const QString& text) {
    static const QRegularExpression pattern = whole(QStringLiteral("[A-Za-z0-9_-]{43}"));
    return pattern.match(text).hasMatch();
}

QString invitationToken(const QString& link) {
    const auto refuse = [] { return AccessException(QStringLiteral("Это не ссылка приглашения Quilmar.")); };
    const auto uri = LinkUri::parse(trimUnicode(link));
    // Neither form has a query or user info, so either one refuses the link before its form is
    // looked at.
    if (!uri || uri->query || uri->userInfoWritten) {
        throw refuse();
    }
    if (!isWebForm(*uri) && !isAppForm(*uri)) {
        throw refuse();
    }
    if (!uri->fragment || !isInviteToken(*uri->fragment)) {
        throw refuse();
    }
    return *uri->fragment;
}

// Runs the full parse and discards the token, so the two functions can't disagree about a link.
bool isInvitationLink(const QString& link) {
    try {
        invitationToken(link);
        return true;
    } catch (const AccessException&) {
        return false;
    }
}

QString accessDisplayName(const QString& name) {
    const QString trimmed = trimUnicode(name);
    // Length is tested after trimming, so blanks around a name don't use up its 80 code points.
    if (trimmed.isEmpty() || codePoints(trimmed) > kMostNameCodePoints || hasControlCharacter(trimmed)) {
        throw AccessException(QStringLiteral("Укажите, как вас записать."));
    }
    return trimmed;
}

}  // namespace quil
