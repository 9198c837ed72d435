#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/access_backend.h"

#include <optional>

namespace quil {

// The service's access API over HTTPS, below the base "https://<service host>/api/access/v1/".
// Every call makes, uses and closes its own client: 8 s to connect, 15 s for the whole call on
// the injected scheduler, the caller's cancel signal closing it at once. Replies are capped
// (16 KiB, the subscription text 6 MiB) before a byte more is kept, error answers included; every
// failure becomes an AccessException whose sentence the user sees. The grant travels only in the
// "authorization" header: it never reaches a log line or an error text.
class HttpAccessBackend final : public AccessBackend {
public:
    static constexpr std::size_t kMostReplyBytes = 16'384;
    static constexpr std::size_t kMostProfileBytes = 6'291'456;
    static constexpr Duration kConnectLimit = std::chrono::seconds(8);
    static constexpr Duration kCallLimit = std::chrono::seconds(15);

    // `base` ends with "/"; `clients` is the service's client factory (its extra authority).
    HttpAccessBackend(QString base, HttpClientFactory clients, Scheduler& scheduler = SystemClock::instance());

    // The access API below the service origin in force.
    static QString defaultBase();

    QCoro::Task<AccessSession> activate(nlohmann::ordered_json claim) override;
    QCoro::Task<AccessStatus> status(AccessSession session, nlohmann::ordered_json device) override;
    QCoro::Task<AccessInvitation> currentInvitation(AccessSession session) override;
    QCoro::Task<AccessInvitation> replaceInvitation(AccessSession session, QString requestId) override;
    QCoro::Task<QString> profile(AccessSession session, CancellationToken cancelled) override;
    QCoro::Task<TelegramProxyLink> telegramProxy(AccessSession session) override;
    QCoro::Task<std::set<QString>> uploadTransportObservations(AccessSession session,
                                                               nlohmann::ordered_json events) override;

private:
    // What a call needs of the backend, copied into the call so it outlives neither.
    struct Endpoint {
        QString base;
        HttpClientFactory clients;
        Scheduler* scheduler;
    };

    enum class ReplyForm { jsonObject, profileText };

    struct Call {
        QString path;
        std::optional<nlohmann::ordered_json> body;  // POST with it, GET without
        std::optional<AccessSession> session;
        ReplyForm form = ReplyForm::jsonObject;
        CancellationToken cancelled;
    };

    struct Reply {
        nlohmann::ordered_json object;  // for ReplyForm::jsonObject
        QString text;                   // for ReplyForm::profileText
    };

    // The one way to the API: any failure leaves as AccessException.
    static QCoro::Task<Reply> request(Endpoint endpoint, Call call);
    static QCoro::Task<Reply> exchange(const Endpoint& endpoint, const Call& call);

    Endpoint m_endpoint;
};

}  // namespace quil
