#pragma once

#include "app/core/async/cancellation.h"
#include "app/quil/domain/access_invitation.h"
#include "app/quil/domain/access_session.h"
#include "app/quil/domain/telegram_proxy_link.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <set>

namespace quil {

// The service's access API as the access model, the personal subscription, the Telegram proxy
// tile and the observation upload use it. Failures of the exchange are AccessException with a
// Russian sentence; a reply of the wrong shape is a FormatException of the reply's decoder.
// Calls are independent and may overlap. Implemented over HTTPS by HttpAccessBackend.
class AccessBackend {
public:
    virtual ~AccessBackend() = default;

    // Redeems the activation claim ({"token", "name", "claim_id", "claim_secret", "device"}).
    virtual QCoro::Task<AccessSession> activate(nlohmann::ordered_json claim) = 0;
    // Reports this device and reads the account's state. A reply for another user throws
    // FormatException "Wrong access identity".
    virtual QCoro::Task<AccessStatus> status(AccessSession session, nlohmann::ordered_json device) = 0;
    virtual QCoro::Task<AccessInvitation> currentInvitation(AccessSession session) = 0;
    // Replaces the user's invitation; a resent `requestId` gives the same answer again.
    virtual QCoro::Task<AccessInvitation> replaceInvitation(AccessSession session, QString requestId) = 0;
    // The personal subscription text. Cancelling ends the call at once with the general sentence.
    virtual QCoro::Task<QString> profile(AccessSession session, CancellationToken cancelled) = 0;
    virtual QCoro::Task<TelegramProxyLink> telegramProxy(AccessSession session) = 0;
    // Sends the caller's event objects; answers the ids the service acknowledged. A reply of
    // another shape throws FormatException "Invalid transport observation acknowledgement".
    virtual QCoro::Task<std::set<QString>> uploadTransportObservations(AccessSession session,
                                                                       nlohmann::ordered_json events) = 0;
};

}  // namespace quil
