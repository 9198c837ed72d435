#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/black_box_backend.h"
#include "app/quil/domain/black_box_store.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quil {

// The console's reach outside the app: the service's console API over HTTPS, and the host's
// native side, which keeps the console's grant, revocation queue and device identity.

// Answers this device's console identity, a map with "id" and "secret" (the native side's
// "deviceIdentity"). The secret is a credential: it travels only in the activation's body.
using BlackBoxDeviceIdentitySource = std::function<QCoro::Task<nlohmann::ordered_json>()>;

// The console API below "/support/black-box/v1/" on the service's host. Every exchange makes,
// uses and closes a client of its own from the injected factory: 10 s to connect, 20 s for the
// whole exchange on the injected scheduler (then a TimeoutException), direct, redirects never
// followed, no user agent of its own. A 401 or 403 outside activation ends the exchange at its
// head, unread; other bodies are read chunk by chunk and abandoned past the cap (512 KiB, a
// detail 256 KiB). Every reply is held to the domain's rules. The token and the device secret
// travel only in their header and body: logs name the method and path alone.
class HttpBlackBoxBackend final : public DetailedBlackBoxBackend {
public:
    static constexpr std::size_t kMostReplyBytes = 524'288;
    static constexpr std::size_t kMostDetailBytes = 262'144;
    static constexpr Duration kConnectLimit = std::chrono::seconds(10);
    static constexpr Duration kExchangeLimit = std::chrono::seconds(20);

    // `base` ends with "/". Calls copy what they need before they first wait, so the backend may
    // go while they run.
    HttpBlackBoxBackend(QString base, BlackBoxDeviceIdentitySource deviceIdentity, HttpClientFactory clients,
                        Scheduler& scheduler = SystemClock::instance());

    // The console API below the service origin in force, its port included.
    static QString defaultBase();

    // Asks the identity source first: an "id" other than 64 lower-case hex digits or a "secret"
    // that is not a token throws FormatException "Invalid device identity", and nothing is sent.
    QCoro::Task<BlackBoxSession> activate(QString build, QString pin) override;
    QCoro::Task<void> revoke(BlackBoxSession grant) override;
    QCoro::Task<BlackBoxReportPage> filteredPage(BlackBoxSession grant, std::optional<QString> cursor,
                                                 std::optional<BlackBoxReportKind> kind) override;
    QCoro::Task<BlackBoxReportDetails> detail(BlackBoxSession grant, QString reportId) override;

private:
    // What an exchange needs of the backend, copied into it.
    struct Endpoint {
        QString base;
        HttpClientFactory clients;
        Scheduler* scheduler;
    };

    struct Call {
        QString path;  // below the base
        QByteArray method = "GET";
        std::optional<nlohmann::ordered_json> body;
        std::vector<std::pair<QString, QString>> query;  // in order; the cursor goes last
        std::optional<QString> cursor;
        std::size_t maximumBytes = kMostReplyBytes;
        std::optional<BlackBoxSession> session;  // the grant headers go only with one
    };

    // The one way to the API: the reply's JSON object on 200, else the failure, logged.
    static QCoro::Task<nlohmann::ordered_json> request(Endpoint endpoint, Call call);
    static QCoro::Task<nlohmann::ordered_json> exchange(const Endpoint& endpoint, const Call& call);

    Endpoint m_endpoint;
    BlackBoxDeviceIdentitySource m_deviceIdentity;
};

// The app's side of "local.tarsen.quilvpn/black_box": the native side keeps the console's grant,
// its revocation queue, the report notifications, the device identity and the requests to open
// the console that arrive while nobody listens. A stateless adapter: copies behave alike and the
// caller orders the calls. Every failure of the channel (a platform error, a missing handler, a
// reply of the wrong kind as TypeError, a native side silent past 10 s) passes on unchanged, but
// for the binding of open requests. The channel's messenger and scheduler must outlive every call.
class NativeBlackBox final : public BlackBoxStore, public BlackBoxPush {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/black_box";
    static constexpr std::size_t kMostRevocations = 32;
    static constexpr Duration kCallLimit = std::chrono::seconds(10);

    explicit NativeBlackBox(MethodChannel channel) : m_channel(std::move(channel)) {}

    // A stored map that breaks the grant's rules throws FormatException "Invalid Black Box grant".
    QCoro::Task<std::optional<BlackBoxSession>> load() override;
    QCoro::Task<void> save(BlackBoxSession grant) override;
    QCoro::Task<void> retire(BlackBoxSession grant) override;
    // Null or more than 32 entries throws FormatException "Invalid revocation queue"; one entry
    // that is no grant fails the whole call.
    QCoro::Task<std::vector<BlackBoxSession>> pendingRevocations() override;
    QCoro::Task<void> acknowledgeRevocation(BlackBoxSession grant) override;

    // A null answer counts as notifications off.
    QCoro::Task<bool> enable(BlackBoxSession grant, BlackBoxPermission permission) override;
    QCoro::Task<void> disable() override;

    // The native side's map of texts, whole, once its "id" is 64 lower-case hex digits and its
    // "secret" a token (a missing one counts as empty), else FormatException "Invalid device
    // identity". A map holding anything but texts is a TypeError. Serves HttpBlackBoxBackend.
    QCoro::Task<nlohmann::ordered_json> deviceIdentity() const;

    // Answers the native side's "openBlackBox" by running `onOpen` (any other incoming method
    // answers false and does nothing), replacing an earlier binding, then runs `onOpen` once more
    // if a request arrived while nobody was bound. A native side without a handler, or one that
    // fails with a platform error, leaves the console without open requests, quietly; other
    // failures of that question reach the caller, the binding staying in place.
    QCoro::Task<void> bindOpenRequests(std::function<void()> onOpen) const;
    // Later "openBlackBox" calls find no handler.
    void unbindOpenRequests() const;

private:
    MethodChannel m_channel;
};

}  // namespace quil
