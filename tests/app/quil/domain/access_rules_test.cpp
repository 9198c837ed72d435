/*
 * Checks the text rules for access: which links yield an invitation token, which display names are
 * accepted, and which identifiers are well formed. The two helpers turn a refusal into its
 * sentence, so one table can list results and refusals side by side, and they also check that the
 * refusal carries no rejection flag. Link checking depends on the current ServiceOrigin, which is
 * shared state: one test sets it and the fixture puts it back after each test. The identifier
 * predicates return a plain bool and need no helper.
 */
#include "app/quil/domain/access_rules.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/access_exception.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace quil {
namespace {

const QString kInvitationId = QStringLiteral("0123456789abcdef0123456789abcdef");
// The token is 32 hex digits, a dot and 43 further characters, 76 in all. Its initialiser reads
// kInvitationId, so that constant must stay above it.
const QString kToken = kInvitationId + QStringLiteral(".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");
const QString kNotALink = QStringLiteral("Это не ссылка приглашения Quilmar.");
const QString kBadName = QStringLiteral("Укажите, как вас записать.");

// The token `invitationToken` gives, or the sentence it refuses with (every refusal carries no
// flag).
QString tokenOrSentence(const QString& link) {
    try {
        return invitationToken(link);
    } catch (const AccessException& error) {
        // EXPECT does not end the function, so the sentence is still returned and the calling
        // table can report its own mismatch too.
        EXPECT_EQ(error.rejection(), AccessRejection::none);
        EXPECT_EQ(error.retryAfter(), std::nullopt);
        return error.message();
    }
}

QString nameOrSentence(const QString& name) {
    try {
        return accessDisplayName(name);
    } catch (const AccessException& error) {
        EXPECT_EQ(error.rejection(), AccessRejection::none);
        return error.message();
    }
}

class AccessRulesTest : public ::testing::Test {
protected:
    // The origin outlives a single test, so without this a port set in one test could change which
    // links a later test accepts.
    void TearDown() override { ServiceOrigin::setCurrent({}); }
};

TEST_F(AccessRulesTest, InvitationLinks) {
    const QString web = QStringLiteral("https://api.quilvpn.example/invite#") + kToken;
    struct Case {
        const char* name;
        QString link;
        QString expected;
    };
    // Blanks around the link are dropped, but a line break inside it is refused. An empty query or
    // empty user information is refused although it holds nothing, so its mere presence counts.
    // The web form has 35 characters before the token, so left(60) puts the break after 25
    // characters of the id, and chopped(1) leaves 42 characters after the dot instead of 43.
    const Case cases[] = {
        {"web form", web, kToken},
        {"web form with port 443 written out", QStringLiteral("https://api.quilvpn.example:443/invite#") + kToken, kToken},
        {"host in capitals", QStringLiteral("https://API.QuilVPN.example/invite#") + kToken, kToken},
        {"spaces and a line break around", QStringLiteral("  ") + web + QStringLiteral("\n"), kToken},
        {"app form", QStringLiteral("quilvpn://activate#") + kToken, kToken},
        {"empty query", QStringLiteral("https://api.quilvpn.example/invite?#") + kToken, kNotALink},
        {"query", QStringLiteral("https://api.quilvpn.example/invite?ref=1#") + kToken, kNotALink},
        {"user name", QStringLiteral("https://user@api.quilvpn.example/invite#") + kToken, kNotALink},
        {"empty user information", QStringLiteral("https://@api.quilvpn.example/invite#") + kToken, kNotALink},
        {"another port", QStringLiteral("https://api.quilvpn.example:8443/invite#") + kToken, kNotALink},
        {"slash after the path", QStringLiteral("https://api.quilvpn.example/invite/#") + kToken, kNotALink},
        {"another host", QStringLiteral("https://quilvpn.example/invite#") + kToken, kNotALink},
        {"plain http", QStringLiteral("http://api.quilvpn.example/invite#") + kToken, kNotALink},
        {"upper-case hex in the token", QStringLiteral("https://api.quilvpn.example/invite#") + kInvitationId.toUpper() +
                                            kToken.mid(32),
         kNotALink},
        {"token one character short", web.chopped(1), kNotALink},
        {"no token", QStringLiteral("https://api.quilvpn.example/invite"), kNotALink},
        {"line break inside the token", web.left(60) + QStringLiteral("\n") + web.mid(60), kNotALink},
        {"app form with a port", QStringLiteral("quilvpn://activate:80#") + kToken, kNotALink},
        {"app form with a path", QStringLiteral("quilvpn://activate/x#") + kToken, kNotALink},
        {"app form with a bare slash", QStringLiteral("quilvpn://activate/#") + kToken, kNotALink},
        {"app form for another host", QStringLiteral("quilvpn://open#") + kToken, kNotALink},
        {"not a link", QStringLiteral("привет"), kNotALink},
        {"the token alone", kToken, kNotALink},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenOrSentence(c.link), c.expected) << c.name;
    }
}

TEST_F(AccessRulesTest, TheWebFormFollowsTheServiceOriginsPort) {
    // With port 8443 in the origin the link has to name that port. A link without a port means 443
    // for https, so it is refused just like the one that writes 443 out.
    ServiceOrigin::setCurrent({QStringLiteral("api.quilvpn.example"), 8443});
    EXPECT_EQ(tokenOrSentence(QStringLiteral("https://api.quilvpn.example:8443/invite#") + kToken), kToken);
    EXPECT_EQ(tokenOrSentence(QStringLiteral("https://api.quilvpn.example/invite#") + kToken), kNotALink);
    EXPECT_EQ(tokenOrSentence(QStringLiteral("https://api.quilvpn.example:443/invite#") + kToken), kNotALink);
}

TEST_F(AccessRulesTest, DisplayNames) {
    // This character takes two UTF-16 units, so 80 of them have a QString size of 160. The limit
    // of 80 must therefore count code points; a check on size() would refuse the accepted case.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    // Trimming comes before counting: a space, 80 letters and a space are 82 characters, yet the
    // name passes. QString::trimmed() alone would not be enough, because QChar does not class the
    // byte order mark U+FEFF as a space. Tabs, line breaks and U+007F inside a name lead to a
    // refusal and are not removed.
    const Case cases[] = {
        {"plain", QStringLiteral("Анна"), QStringLiteral("Анна")},
        {"trimmed", QStringLiteral("  Анна Петрова \n"), QStringLiteral("Анна Петрова")},
        {"no-break space and byte order mark trimmed", QStringLiteral("\u00a0\ufeffАнна\u3000"), QStringLiteral("Анна")},
        {"80 emoji code points", emoji.repeated(80), emoji.repeated(80)},
        {"81 emoji code points", emoji.repeated(81), kBadName},
        {"80 letters", QString(80, QLatin1Char('a')), QString(80, QLatin1Char('a'))},
        {"81 letters", QString(81, QLatin1Char('a')), kBadName},
        {"80 letters once trimmed", QStringLiteral(" ") + QString(80, QLatin1Char('a')) + QStringLiteral(" "),
         QString(80, QLatin1Char('a'))},
        {"empty", QString(), kBadName},
        {"blank", QStringLiteral(" \t\n "), kBadName},
        {"tab inside", QStringLiteral("Анна\tП"), kBadName},
        {"delete inside", QStringLiteral("Анна\u007f"), kBadName},
        {"line break inside", QStringLiteral("Анна\nП"), kBadName},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOrSentence(c.input), c.expected) << c.name;
    }
}

TEST_F(AccessRulesTest, IdentifierForms) {
    const QString user = kInvitationId;
    const QString tail = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");
    struct Case {
        const char* name;
        // A function pointer lets one table drive four different predicates, as long as they keep
        // this signature.
        bool (*test)(const QString&);
        QString text;
        bool expected;
    };
    // The middle part of a grant is 0 or a number of up to nine digits without a leading zero, so
    // it always fits a 32-bit int. The cases with a line break after the text guard against a
    // pattern that ends in a bare $, which would also match before a final line break. The tail
    // allows - and _ but neither + nor =.
    const Case cases[] = {
        {"user id", isAccessId, user, true},
        {"user id in capitals", isAccessId, user.toUpper(), false},
        {"user id with a line break after", isAccessId, user + QStringLiteral("\n"), false},
        {"user id one short", isAccessId, user.chopped(1), false},
        {"grant with 0", isAccessGrant, user + QStringLiteral(".0.") + tail, true},
        {"grant with nine digits", isAccessGrant, user + QStringLiteral(".123456789.") + tail, true},
        {"grant with ten digits", isAccessGrant, user + QStringLiteral(".1234567890.") + tail, false},
        {"grant with a leading zero", isAccessGrant, user + QStringLiteral(".01.") + tail, false},
        {"grant with a line break after", isAccessGrant, user + QStringLiteral(".7.") + tail + QStringLiteral("\n"),
         false},
        {"grant with a short tail", isAccessGrant, user + QStringLiteral(".7.") + tail.chopped(1), false},
        {"invitation token", isInviteToken, kToken, true},
        {"invitation token with a plus", isInviteToken, kToken.chopped(1) + QStringLiteral("+"), false},
        {"claim secret", isClaimSecret, tail, true},
        {"claim secret with padding", isClaimSecret, tail.chopped(1) + QStringLiteral("="), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.test(c.text), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quil
