#pragma once

#include <QString>

namespace quil {

// The forms of the access identifiers, each tested against the whole text. "hex" is 0-9 and
// a-f only; "base64url" is A-Z, a-z, 0-9, "-" and "_".

// A user id: 32 hex digits. Invitation, claim and replacement request ids share the form.
bool isAccessId(const QString& text);
// A bearer grant: the user id, ".", 1 to 9 decimal digits without a leading zero (or "0"), ".",
// 43 base64url characters.
bool isAccessGrant(const QString& text);
// An invitation token: the invitation id, ".", 43 base64url characters.
bool isInviteToken(const QString& text);
// A claim secret: 43 base64url characters.
bool isClaimSecret(const QString& text);

// The token of an invitation link, in its web form ("https://<service host>/invite#<token>" on
// the service origin's port) or its app form ("quilvpn://activate#<token>"), blanks around the
// link ignored. Throws AccessException "Это не ссылка приглашения Quilmar." for anything else.
QString invitationToken(const QString& link);

// Whether `invitationToken` accepts the link.
bool isInvitationLink(const QString& link);

// The display name, trimmed: 1 to 80 code points without a control character. Throws
// AccessException "Укажите, как вас записать." otherwise.
QString accessDisplayName(const QString& name);

}  // namespace quil
