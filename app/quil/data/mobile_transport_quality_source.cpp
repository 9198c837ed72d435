/*
 * Measures how well each transport of a mode works by sending requests through a short-lived probe
 * session run by the host. For one transport, checkTransport builds a configuration with a single
 * ingress, has the host start a local proxy for it, sends three requests through that proxy, asks
 * whether the session stayed valid and stops it. measure and measureConnected run this over a list
 * of transports, the latter pinned to the connected path, which it reads before and after.
 * m_generation ties it together: a new run or a cancel raises it, and older runs compare their
 * number after waiting and give up. m_sessionId and m_probeClient expose the work under way so
 * that cancelRun can end it.
 */
#include "app/quil/data/mobile_transport_quality_source.h"

#include "app/core/async/spawn.h"
#include "app/core/async/timing.h"
#include "app/core/error/app_error.h"
#include "app/core/http/http_client.h"
#include "app/core/http/http_error.h"
#include "app/core/platform/event_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/utils/ipv4_lookup.h"
#include "app/core/utils/loopback_port.h"
#include "app/core/utils/random_id.h"
#include "app/quil/data/cdn_trace.h"
#include "app/quil/data/connectivity_check.h"
#include "app/quil/data/service_settings.h"
#include "app/utils/bounded_json.h"
#include "app/utils/content_id.h"

#include <arpa/inet.h>

#include <array>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Session ids and proxy passwords: 24 random bytes, 32 characters.
constexpr std::size_t kTokenBytes = 24;
constexpr int kMostLeafDepth = 64;
const QString kProbeUser = QStringLiteral("probe");

// The mode configuration builder's parser, over the source's parse function.
class ParseFunction final : public ModeConfigurationParser {
public:
    explicit ParseFunction(MobileTransportQualitySource::Parse parse) : m_parse(std::move(parse)) {}
    QCoro::Task<QString> parseModeConfiguration(QString link) override { return m_parse(std::move(link)); }

private:
    MobileTransportQualitySource::Parse m_parse;
};

// Picks the entries that carry traffic to a server out of the other outbounds; an entry that is no
// object or has no "type" is passed over.
bool isIngress(const Json& entry) {
    if (!entry.is_object()) {
        return false;
    }
    const auto type = entry.find("type");
    return type != entry.end() &&
           (*type == "vless" || *type == "shadowsocks" || *type == "hysteria2" || *type == "awg");
}

// The canonical text of an IPv4 address, absent for anything else.
std::optional<QString> ipv4Text(const QString& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &parsed) != 1) {
        return std::nullopt;
    }
    std::array<char, INET_ADDRSTRLEN> buffer{};
    if (inet_ntop(AF_INET, &parsed, buffer.data(), buffer.size()) == nullptr) {
        return std::nullopt;
    }
    return QString::fromLatin1(buffer.data());
}

// The given lookup has the first word. If it is missing or answers nothing, the general lookup is
// used; an empty list counts as an answer and is not looked up again.
QCoro::Task<QStringList> ingressAddresses(QString name, AddressLookup lookupAddresses) {
    std::optional<QStringList> found;
    if (lookupAddresses) {
        found = co_await lookupAddresses(name);
    }
    if (!found) {
        found = co_await lookupIpv4Addresses(name);
    }
    co_return *found;
}

// The first IPv4 address of the ingress's server name.
QCoro::Task<QString> resolveIngress(QString name, AddressLookup lookupAddresses, Scheduler& scheduler) {
    QStringList addresses;
    if (!name.isEmpty()) {
        try {
            addresses = co_await withTimeout(ingressAddresses(name, std::move(lookupAddresses)),
                                             MobileTransportQualitySource::kIngressLookupLimit, scheduler,
                                             QStringLiteral("ingress lookup"));
        } catch (const AppError&) {
            // Every way of finding no address ends the same.
        }
    }
    for (const QString& address : addresses) {
        if (const auto text = ipv4Text(address)) {
            co_return *text;
        }
    }
    throw SocketException(QStringLiteral("Ingress DNS unavailable"), std::nullopt);
}

// A resolver that answers `address` for every name.
QCoro::Task<std::optional<QStringList>> onlyAddress(QString address) {
    // The address is taken by value, so the coroutine holds its own copy even if the lambda that
    // called it is gone.
    co_return QStringList{address};
}


// The log gets the kind of error and not its message. The length is passed along because a
// string_view need not end in a null character.
QString kindOf(const ErrorPtr& error) {
    const std::string_view kind = error->kindName();
    return QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
}

// A missing field and one of another type both read as absent, so callers need one check for
// either.
std::optional<QString> textField(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

// The field as it decides whether the path stayed the same: a missing one reads as null.
Json pathField(const Json& map, const char* key) {
    // A field missing in one answer therefore equals an explicit null in the other, and
    // measureConnected does not take that for a change of path.
    const auto found = map.find(key);
    return found == map.end() ? Json() : *found;
}

}  // namespace

QString MobileTransportQualitySource::stageName(Stage stage) {
    switch (stage) {
    case Stage::prepare:
        return QStringLiteral("prepare");
    case Stage::start:
        return QStringLiteral("start");
    case Stage::measure:
        return QStringLiteral("measure");
    }
    return {};
}

MobileTransportQualitySource::Reach MobileTransportQualitySource::Reach::outsideHosts() {
    return {ServiceSettings::current().clients(), quil::connectivityCheckUrl(), quil::cdnTraceUrl()};
}

MobileTransportQualitySource::MobileTransportQualitySource(Parse parse, BinaryMessenger& messenger, Reach reach,
                                                           QStringList supportedTransports, Clock& clock,
                                                           Scheduler& scheduler)
    : m_parse(std::move(parse)),
      m_messenger(messenger),
      m_reach(std::move(reach)),
      m_supportedTransports(std::move(supportedTransports)),
      m_clock(clock),
      m_scheduler(scheduler) {}

MethodChannel MobileTransportQualitySource::channel() const {
    return MethodChannel(QString::fromLatin1(kChannel), m_messenger, m_scheduler);
}

QCoro::Task<Json> MobileTransportQualitySource::prepareTransportProbe(VpnMode mode, Parse parse,
                                                                      AddressLookup lookupAddresses,
                                                                      Scheduler& scheduler) {
    // The mode must have a manual transport; checkTransport has already selected the one to probe
    // when it calls this.
    if (!mode.hasManualTransport()) {
        throw FormatException(QStringLiteral("Not an owned mode"));
    }
    // The builder gets a copy of the lookup because the ingress's own name is resolved with it
    // again further down.
    const ModeConfigurationBuilder builder(std::make_shared<ParseFunction>(std::move(parse)), lookupAddresses,
                                           &scheduler);
    // The automatic candidates are emptied first, as the built text has to hold exactly one
    // ingress to pass the count below.
    VpnMode withoutCandidates = mode.withAutomaticCandidates({});
    const QString text = co_await builder.prepareNativeModeConfiguration(std::move(withoutCandidates));
    const QByteArray utf8 = text.toUtf8();
    const auto document = parseBoundedJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                           kMostLeafDepth);
    if (!document || !document->is_object()) {
        throw FormatException(QStringLiteral("Invalid probe configuration"));
    }
    std::vector<Json> ingresses;
    // Both lists feed one count, so an ingress in each makes two and is refused. A section that is
    // missing or not an array adds nothing.
    for (const char* section : {"outbounds", "endpoints"}) {
        const auto list = document->find(section);
        if (list == document->end() || !list->is_array()) {
            continue;
        }
        for (const Json& entry : *list) {
            if (isIngress(entry)) {
                ingresses.push_back(entry);
            }
        }
    }
    // With none there is nothing to probe, and with two or more the result could not be credited
    // to one transport.
    if (ingresses.size() != 1) {
        throw FormatException(QStringLiteral("A probe must have one ingress"));
    }
    Json leaf = std::move(ingresses.front());
    // The entry leaves its configuration and travels alone, so it gets a fixed tag, and a "detour"
    // naming a neighbour would point at nothing.
    leaf["tag"] = "probe";
    leaf.erase("detour");
    // These types carry their host in a top-level "server", which is replaced by an IPv4 address
    // so the session need not look the name up. A missing "server" reads as empty and fails as
    // unresolved; an "awg" entry is passed on as built.
    if (leaf["type"] != "awg") {
        const QString server = textField(leaf, "server").value_or(QString());
        leaf["server"] = (co_await resolveIngress(server, std::move(lookupAddresses), scheduler)).toStdString();
    }
    co_return leaf;
}

QCoro::Task<TransportQualityMap> MobileTransportQualitySource::measure(VpnMode mode, ResultCallback onResult) {
    // Raised in the call itself, so a run already under way is overtaken from here on. The object
    // must be owned by a shared_ptr, since the run holds it through shared_from_this().
    const std::uint64_t generation = ++m_generation;
    return measureTransports(shared_from_this(), std::move(mode), m_supportedTransports, generation,
                             std::move(onResult), std::nullopt);
}

QCoro::Task<TransportQualityMap> MobileTransportQualitySource::measureTransports(Self self, VpnMode mode,
                                                                                 QStringList transports,
                                                                                 std::uint64_t generation,
                                                                                 ResultCallback onResult,
                                                                                 std::optional<ConnectedPath> path) {
    // Walks the given transports in their order and leaves out those the mode does not offer. The
    // functions below are static and take self by value, which keeps the object alive across each
    // wait.
    const QStringList offered = mode.availableTransportIds();
    TransportQualityMap result;
    for (const QString& transport : transports) {
        if (!offered.contains(transport)) {
            continue;
        }
        // An overtaken run answers with an empty map and not with what it had so far, so partial
        // results are not mistaken for a finished run.
        if (!self->isCurrent(generation)) {
            co_return TransportQualityMap{};
        }
        const auto quality = co_await checkTransport(self, mode, transport, generation, path);
        // A transport that could not be checked is left out of the map, and the next one is still
        // tried.
        if (!quality) {
            continue;
        }
        self->logger().info(QStringLiteral("Transport check %1 completed: %2/%3")
                                .arg(transport)
                                .arg(quality->successes())
                                .arg(quality->attempts()));
        // Tested again because the check has waited in between; results of an overtaken run must
        // not reach its listener.
        if (self->isCurrent(generation) && onResult) {
            onResult(transport, *quality);
        }
        result.insert_or_assign(transport, *quality);
    }
    // Needed even after the test in the loop: the callback may itself have started another
    // measurement.
    if (!self->isCurrent(generation)) {
        co_return TransportQualityMap{};
    }
    co_return result;
}

QCoro::Task<std::optional<TransportQuality>> MobileTransportQualitySource::checkTransport(
    Self self, VpnMode mode, QString transport, std::uint64_t generation, std::optional<ConnectedPath> path) {
    const QString id = randomUrlSafeToken(kTokenBytes);
    // Stored before anything is sent to the host, so a cancel at any later point knows which
    // session to stop.
    self->m_sessionId = id;
    Stage stage = Stage::prepare;
    std::optional<TransportQuality> quality;
    // C++ allows no co_await inside a catch handler, so the failure is kept here and the stop is
    // sent after the try. The stage tells the log how far the check came.
    ErrorPtr failure;
    try {
        AddressLookup lookup;
        if (path) {
            // Pins the ingress to the connected path's address: each name resolves to it, and the
            // general lookup is not reached.
            lookup = [address = path->address](const QString&) { return onlyAddress(address); };
        }
        VpnMode selected = mode.withTransport(transport);
        const Json leaf =
            co_await prepareTransportProbe(std::move(selected), self->m_parse, std::move(lookup), self->m_scheduler);
        const int port = freeLoopbackPort();
        // If a newer run or a cancel came in during preparation, no session is started; control
        // falls through to the stop below and the quality stays absent.
        if (self->isCurrent(generation)) {
            // Made anew for each session and handed both to the host and to the probes, which must
            // present it to the local proxy.
            const QString password = randomUrlSafeToken(kTokenBytes);
            stage = Stage::start;
            Json arguments = {{"id", id.toStdString()},
                              {"leaf", compactJson(leaf).toStdString()},
                              {"port", port},
                              {"password", password.toStdString()}};
            if (path) {
                arguments["connectedPath"] = path->token.toStdString();
            }
            const MethodChannel channel = self->channel();
            // The host's answer is awaited before the first probe. A refusal or a timeout throws
            // and ends the check at the "start" stage.
            co_await channel.invoke(QStringLiteral("start"), std::move(arguments), kStartLimit);
            stage = Stage::measure;
            std::vector<TransportQuality::Sample> samples;
            // Each URL is paired with the status that counts as success. The connectivity URL
            // comes first and last, around the trace URL.
            const std::array<std::pair<QString, int>, 3> probes = {{{self->m_reach.connectivityCheckUrl, 204},
                                                                    {self->m_reach.cdnTraceUrl, 200},
                                                                    {self->m_reach.connectivityCheckUrl, 204}}};
            for (const auto& [url, expected] : probes) {
                if (!self->isCurrent(generation)) {
                    break;
                }
                // A failed probe still adds an empty sample: 120 ms, failed, 140 ms gives three
                // samples, so the size test below passes and the failure counts in the quality. An
                // exception out of here, the proxy's refusal of the password, ends the whole
                // check.
                samples.push_back(co_await probe(self, url, expected, port, password));
            }
            // An overtaken check keeps nothing, so the host is not asked about it.
            if (self->isCurrent(generation)) {
                const Json valid = co_await channel.invoke(QStringLiteral("valid"), id.toStdString(), kValidLimit);
                // Anything but a JSON true discards the samples. The generation is read again
                // because the question to the host took time, and a loop left early has fewer than
                // three samples.
                if (valid == true && self->isCurrent(generation) && samples.size() == probes.size()) {
                    quality = TransportQuality::fromSamples(samples);
                }
            }
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        self->logger().info(QStringLiteral("Transport check %1 unavailable at %2 (%3)")
                                .arg(transport, stageName(stage), kindOf(failure)));
    }
    // Sent on success, failure and overtaking alike, even when the session was never started;
    // stop() swallows the host's errors, so the measured quality is not lost to them.
    co_await stop(self, id);
    // During the wait a newer run may have stored its own id, which must stay so that a cancel can
    // find it.
    if (self->m_sessionId == id) {
        self->m_sessionId.reset();
    }
    co_return quality;
}

QCoro::Task<TransportQuality::Sample> MobileTransportQualitySource::probe(Self self, QString url, int expectedStatus,
                                                                          int port, QString password) {
    // Made for this probe and closed at its end. It is shared so that the local pointer keeps it
    // alive after cancelRun has taken the member and closed it.
    auto client = std::shared_ptr<HttpClient>(
        self->m_reach.clients.make(HttpClientOptions{.clock = &self->m_clock, .scheduler = &self->m_scheduler}));
    self->m_probeClient = client;
    HttpRequest request{
        .url = url,
        .headers = {{"cache-control", "no-cache"}},
        .proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), port, ProxyCredentials{kProbeUser, password})},
        .limits = HttpLimits{.connect = kProbeLimit, .total = kProbeLimit}};
    // The clock starts just before the request opens and stops after the last chunk, so the sample
    // covers connecting, the proxy and the whole body.
    const MonoTime started = self->m_clock.monotonicNow();
    TransportQuality::Sample sample;
    ErrorPtr refused;
    try {
        const auto exchange = co_await client->open(std::move(request));
        const int status = exchange->head().statusCode;
        // Thrown into this function's own handler: a wrong status leaves the sample empty, and the
        // next probe still runs.
        if (status != expectedStatus) {
            throw HttpException(HttpFailure::badStatus, QStringLiteral("Unexpected probe response"), status);
        }
        qsizetype received = 0;
        while (const auto chunk = co_await exchange->next()) {
            received += chunk->size();
            // The total is tested after each chunk, so an endless body ends the probe once it
            // passes kProbeBodyCap. A body of exactly that size is accepted.
            if (received > kProbeBodyCap) {
                throw HttpException(HttpFailure::bodyTooLarge, QStringLiteral("Probe response too large"));
            }
        }
        sample = self->m_clock.monotonicNow() - started;
    } catch (const HttpException& error) {
        // The session's own proxy refusing its credentials: no later probe can get through.
        if (error.failure() == HttpFailure::proxyRefused && error.statusCode() == 407) {
            // Kept and rethrown later so that the client is closed and the member cleared first.
            // Other HTTP failures fall out of this handler and leave the sample empty.
            refused = ErrorPtr::current();
        }
    } catch (...) {
        // Any other failure or the time limit: a failed probe.
    }
    client->close();
    // cancelRun may have emptied the member, or a newer run may have put its client there; only
    // this probe's own client is cleared.
    if (self->m_probeClient == client) {
        self->m_probeClient.reset();
    }
    if (refused) {
        refused.rethrow();
    }
    co_return sample;
}

QCoro::Task<void> MobileTransportQualitySource::stop(Self self, QString id) {
    const MethodChannel channel = self->channel();
    try {
        co_await channel.invoke(QStringLiteral("stop"), id.toStdString(), kStopLimit);
    } catch (...) {
        // The host ends the session on its own terms; nothing here depends on the answer.
    }
}

// Asks the host for the path in use, with true before the measurement and false after it. A host
// error, a host without the handler, a timeout and an answer that is no object all mean no path;
// other exceptions pass to the caller.
QCoro::Task<std::optional<Json>> MobileTransportQualitySource::connectedPath(Self self, bool before) {
    const MethodChannel channel = self->channel();
    Json answer;
    try {
        answer = co_await channel.invoke(QStringLiteral("connectedPath"), before, kConnectedPathLimit);
    } catch (const PlatformException&) {
        co_return std::nullopt;
    } catch (const MissingHandlerException&) {
        co_return std::nullopt;
    } catch (const TimeoutException&) {
        co_return std::nullopt;
    }
    if (!answer.is_object()) {
        co_return std::nullopt;
    }
    co_return answer;
}

QCoro::Task<std::optional<ConnectedTransportMeasurements>> MobileTransportQualitySource::measureConnected(
    VpnMode mode, QStringList transports) {
    auto self = shared_from_this();
    // Returns before the generation is raised, so a call for an unsuitable mode does not disturb a
    // run under way.
    if (!mode.hasManualTransport()) {
        co_return std::nullopt;
    }
    const std::uint64_t generation = ++self->m_generation;
    const auto first = co_await connectedPath(self, true);
    if (!self->isCurrent(generation) || !first) {
        co_return std::nullopt;
    }
    const auto token = textField(*first, "token");
    const auto identity = textField(*first, "pathIdentity");
    const auto address = ipv4Text(textField(*first, "address").value_or(QString()));
    // Token, identity and an IPv4 address are all required: the token goes to the host with each
    // session, the address pins the ingress, and identity and address form the key of the result.
    // "intent" may be absent.
    if (!token || token->isEmpty() || !identity || identity->isEmpty() || !address) {
        co_return std::nullopt;
    }
    const TransportNetwork network = transportNetworkFromName(textField(*first, "network").value_or(QString()));

    QStringList measured;
    // Keeps the caller's order, drops what is not supported and takes repeats once: with a and b
    // supported, "b, a, b, c" becomes "b, a".
    for (const QString& transport : transports) {
        if (self->m_supportedTransports.contains(transport) && !measured.contains(transport)) {
            measured << transport;
        }
    }
    ResultCallback noCallback;
    std::optional<ConnectedPath> path = ConnectedPath{*token, *address};
    TransportQualityMap qualities =
        co_await measureTransports(self, mode, measured, generation, std::move(noCallback), std::move(path));
    // An empty map also means that no transport could be checked, so there is nothing to attach to
    // a path and the second question is skipped.
    if (!self->isCurrent(generation) || qualities.empty()) {
        co_return std::nullopt;
    }
    const auto second = co_await connectedPath(self, false);
    if (!self->isCurrent(generation) || !second) {
        co_return std::nullopt;
    }
    // The measurements stand only if the path is the same as at the start. A single difference
    // drops them all, since some samples may belong to another path.
    for (const char* key : {"token", "pathIdentity", "intent"}) {
        if (pathField(*first, key) != pathField(*second, key)) {
            co_return std::nullopt;
        }
    }
    co_return ConnectedTransportMeasurements{.network = network,
                                             .pathKey = *identity + QLatin1Char('/') + *address,
                                             .intent = textField(*first, "intent"),
                                             .qualities = std::move(qualities)};
}

QCoro::Task<void> MobileTransportQualitySource::cancel() {
    return cancelRun(shared_from_this());
}

QCoro::Task<void> MobileTransportQualitySource::cancelRun(Self self) {
    // Raised before the client is closed, so the probe that wakes with a failure already finds its
    // run overtaken and sends no further request.
    ++self->m_generation;
    if (const auto client = std::exchange(self->m_probeClient, nullptr)) {
        client->close();
    }
    // Taking the id out of the member makes a second cancel find nothing to stop. The check itself
    // still sends its own stop for the same id when it unwinds.
    if (const auto id = std::exchange(self->m_sessionId, std::nullopt)) {
        co_await stop(self, *id);
    }
}

void MobileTransportQualitySource::dispose() {
    // Nobody waits for the host's answer here; the running task holds the object through its
    // shared pointer until the stop has ended.
    spawn(cancel());
}

Stream<Unit> MobileTransportQualitySource::networkChanges() {
    // Set up on the first call and kept, so later callers get the same broadcast stream and no
    // second one is opened on the channel.
    if (!m_networkChanges) {
        // Every event, whatever it carries, means the network changed.
        m_networkChanges = EventChannel(QString::fromLatin1(kNetworkChannel), m_messenger)
                               .receiveBroadcastStream()
                               .map([](const Json&) { return unit; });
    }
    return *m_networkChanges;
}

}  // namespace quil
