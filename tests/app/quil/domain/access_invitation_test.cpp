/*
 * Checks how an invitation record of id, link and state is decoded: it is accepted as a whole or
 * refused with one of two kinds of error. The cases start from one good record and change a part
 * of it, and decoded() flattens the outcome to a string, so accepted links and refusals fit one
 * table. A used or missing state is refused, and so is a link that carries another id than the
 * record.
 */
#include "app/quil/domain/access_invitation.h"

#include "app/core/error/app_error.h"
#include "app/quil/domain/access_exception.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kTail = ".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kLink = "https://api.quilvpn.example/invite#" + kId + kTail;

Json invitationMap() {
    return {{"id", kId}, {"url", kLink}, {"state", "pending"}};
}

Json withValue(const char* key, Json value) {
    Json map = invitationMap();
    map[key] = std::move(value);
    return map;
}

// The decoded link, or the error's kind and text.
std::string decoded(const Json& map) {
    // Only AppError is caught, so an exception of the JSON library, say from reading a number as
    // text, would escape and fail the test.
    try {
        return AccessInvitation::decode(map).url().toStdString();
    } catch (const AppError& error) {
        return error.toString().toStdString();
    }
}

TEST(AccessInvitationTest, Decode) {
    const std::string refused = "FormatException: Invalid current invitation";
    const std::string notALink = "AccessException: Это не ссылка приглашения Quilmar.";
    Json noState = invitationMap();
    noState.erase("state");
    struct Case {
        const char* name;
        Json map;
        std::string expected;
    };
    // A well-formed link with a different id contradicts its record and gives the FormatException,
    // while a link with the wrong path is no invitation link at all and gives the AccessException.
    const Case cases[] = {
        {"web form", invitationMap(), kLink},
        {"app form", withValue("url", "quilvpn://activate#" + kId + kTail), "quilvpn://activate#" + kId + kTail},
        {"used", withValue("state", "used"), refused},
        {"no state", noState, refused},
        {"id in capitals", withValue("id", "0123456789ABCDEF0123456789ABCDEF"), refused},
        {"id as number", withValue("id", 12), refused},
        {"link of another invitation", withValue("url", "quilvpn://activate#fedcba9876543210fedcba9876543210" + kTail),
         refused},
        {"link as number", withValue("url", 1), refused},
        {"not an invitation link", withValue("url", "https://api.quilvpn.example/other#" + kId + kTail), notALink},
        {"an array", Json::array({kId, kLink}), refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.map), c.expected) << c.name;
    }
}

TEST(AccessInvitationTest, TextFormHidesTheLink) {
    EXPECT_EQ(AccessInvitation::decode(invitationMap()).toString(), QStringLiteral("AccessInvitation(redacted)"));
}

}  // namespace
}  // namespace quil
