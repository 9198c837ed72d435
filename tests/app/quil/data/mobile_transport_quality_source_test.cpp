#include "app/quil/data/mobile_transport_quality_source.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/service_origin.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_probe_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_origin.h"
#include "tests/support/transport_quality_printers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>
#include <set>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(MobileTransportQualitySource::kChannel);
const QString kNetworkChannel = QString::fromLatin1(MobileTransportQualitySource::kNetworkChannel);
const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// This key stands in the part of a link before the "@", so its closing "=" is written as %3D
// there. The two keys below are used as query values and keep the plain sign.
const QString kKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D");
const QString kKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
const QString kKey3 = QStringLiteral("AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=");

// The service's own links, on the service host of these tests.
QString wsLink() {
    return QStringLiteral("vless://") + kUuid +
           QStringLiteral("@localhost:443?type=ws&security=tls&path=%2Fws&sni=localhost#Smart");
}

// A mode of the service offering "vless-ws", "ss2022", "hysteria2", "vless-xhttp" and "amneziawg".
VpnMode serviceMode() {
    const std::vector<VpnTransportAlternative> alternatives = {
        {QStringLiteral("ss2022"),
         QStringLiteral("ss://2022-blake3-aes-256-gcm:") + kKey + QStringLiteral("@localhost:9444#Smart")},
        {QStringLiteral("hysteria2"), QStringLiteral("hysteria2://hy2-secret@localhost:9445?sni=localhost"
                                                     "&obfs=salamander&obfs-password=obfs-secret#Smart")},
        {QStringLiteral("vless-xhttp"),
         QStringLiteral("vless://") + kUuid +
             QStringLiteral("@localhost:9446?encryption=none&security=tls&sni=localhost"
                            "&type=xhttp&path=%2Fvaziz-ingress&mode=auto#Smart")},
        {QStringLiteral("amneziawg"),
         QStringLiteral("awg://") + kKey + QStringLiteral("@localhost:9447?publickey=") + kKey2 +
             QStringLiteral("&address=10.8.0.2%2F32&presharedkey=") + kKey3 +
             QStringLiteral("&mtu=1280&jc=4&jmin=40&jmax=70&s1=15&s2=20&s3=0&s4=0&h1=101&h2=202&h3=303&h4=404#Smart")},
    };
    // The link passed directly is the default transport, which the tests see under the name
    // "vless-ws"; the alternatives follow in their own order. Sessions run in that order too, so a
    // change here changes the sequences expected below.
    return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"), wsLink(), false, std::nullopt, alternatives);
}

// The same mode with its default transport alone: one session per measurement.
VpnMode singleTransportMode() {
    return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"), wsLink(), false);
}

const QString kWs = QStringLiteral("vless-ws");
const QString kSs = QStringLiteral("ss2022");
const QString kHy = QStringLiteral("hysteria2");

// A resolver that answers `addresses` for every name and counts its calls.
AddressLookup fixedLookup(std::optional<QStringList> addresses, int* calls = nullptr) {
    // The captures belong to the lambda object, not to the coroutine, so they may only be read
    // while that object lives. The body never suspends, which keeps this simple. The counter is
    // held as a bare pointer and must outlive each call of the lookup.
    return [addresses, calls](QString) -> QCoro::Task<std::optional<QStringList>> {
        if (calls != nullptr) {
            ++*calls;
        }
        co_return addresses;
    };
}

// The kind and message of what a task threw, or "none".
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    // Only an AppError becomes text, such as "FormatException: Not an owned mode". Another kind of
    // exception passes through and fails the calling test, instead of being mistaken for an
    // expected refusal.
    try {
        test::runTask(std::move(task));
    } catch (const AppError& error) {
        return QString::fromLatin1(error.kindName().data()) + QStringLiteral(": ") + error.message();
    }
    return QStringLiteral("none");
}

// The native side of the probe sessions runs a proxy per session on the given loopback port,
// through which the probes reach a TLS origin standing in for both probe hosts.
class MobileTransportQualitySourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The origin is static state outside the fixture. It names the same host as the links of
        // the modes above, and TearDown sets it back to an empty value so that it does not leak
        // into the next test.
        ServiceOrigin::setCurrent({QStringLiteral("localhost"), 443});
        ASSERT_TRUE(core.ready()) << core.error().toStdString();
        origin.script("/generate_204", test::ScriptedReply::withStatus(204));
        origin.script("/cdn-cgi/trace", test::ScriptedReply::ok("fl=1\nh=localhost\n"));
    }

    void TearDown() override {
        // The order matters: the source is disposed first, then the origin is released, and only
        // when no session is open and the queued work has run is it checked that each session was
        // stopped. Asking earlier could catch a stop still on its way.
        source->dispose();
        origin.release();
        test::waitUntil([this]() { return probeHost.openSessions() == 0; });
        test::FakeClock::drain();
        EXPECT_TRUE(probeHost.everySessionStopped());
        ServiceOrigin::setCurrent({});
    }

    MobileTransportQualitySource::Parse parse() {
        // The parser is shared with the returned function, so it lives as long as a copy of that
        // function does. The source can therefore keep parsing after this method has returned.
        auto parser = std::make_shared<CoreClientModeParser>(core.client());
        return [parser](QString link) { return parser->parseModeConfiguration(std::move(link)); };
    }

    std::shared_ptr<MobileTransportQualitySource> makeSource() {
        // The client gets the certificate authority of the test origin, without which the TLS
        // handshake with it would fail. Both probe addresses name localhost and differ only in
        // their path, so hits can be counted per probe kind.
        MobileTransportQualitySource::Reach reach{
            HttpClientFactory(HttpClientOptions{.extraCaPem = origin.caPem()}),
            origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/generate_204")),
            origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/cdn-cgi/trace"))};
        // The one fake clock fills both of the last parameters, so a test that advances it moves
        // all the timing handed to the source together.
        return std::make_shared<MobileTransportQualitySource>(parse(), host, std::move(reach),
                                                              MobileTransportQualitySource::kSupportedTransports,
                                                              clock, clock);
    }

    TransportQualityMap measure(const VpnMode& mode) { return test::runTask(source->measure(mode)); }

    QStringList sourceLines(const test::LogCapture& log) const {
        // Log lines have the form level, source, message, joined by bars. Filtering on the name
        // with a bar on either side keeps lines of other components out of the exact comparisons.
        return log.lines().filter(QStringLiteral("|MobileTransportQualitySource|"));
    }

    // Runs the event loop until the native side saw `count` calls of `method`.
    void waitForCalls(const QString& method, std::size_t count) {
        // The count covers the whole test so far, not the time since this call. After one finished
        // check, waiting for the second call of a method needs 2 here, even if its answer was
        // scripted anew in between.
        test::waitUntil([&]() { return host.calls(kChannel, method).size() >= count; });
    }

    // The order of these members is part of the setup: each initializer uses members declared
    // above it, and makeSource needs the clock, core, origin and host. Destruction runs backwards,
    // so the fixture gives up its source before the fakes it works with.
    test::FakeClock clock;
    test::StandInCore core;
    test::TestOrigin origin{test::TestOrigin::Transport::tls};
    test::FakeNativeHost host{clock};
    test::FakeProbeHost probeHost{host, clock, "localhost"};
    std::shared_ptr<MobileTransportQualitySource> source = makeSource();
};

TEST_F(MobileTransportQualitySourceTest, EachSupportedTransportIsProbedThroughASessionOfItsOwn) {
    test::LogCapture log;
    std::vector<QString> reported;
    // The callback is told of each transport as it finishes, while the returned map holds the sum
    // of the check. Both must agree here. The mode also offers "vless-xhttp" and "amneziawg",
    // which are left out without a session or a log line.
    const auto measured = test::runTask(source->measure(
        serviceMode(), [&reported](const QString& transport, const TransportQuality&) { reported.push_back(transport); }));

    // The fake clock stands still, so every probe took no time at all.
    const auto perfect = TransportQuality::fromMeasurement(3, 0, 3);
    EXPECT_EQ(measured, (TransportQualityMap{{kWs, perfect}, {kSs, perfect}, {kHy, perfect}}));
    EXPECT_EQ(reported, (std::vector<QString>{kWs, kSs, kHy}));

    // One session after the other: start, valid, stop.
    QStringList order;
    for (const auto& call : host.calls()) {
        order << call.method;
    }
    EXPECT_EQ(order.join(QLatin1Char(' ')), QStringLiteral("start valid stop start valid stop start valid stop"));

    const auto starts = probeHost.starts();
    // The pattern accepts exactly 32 characters of the URL-safe base64 alphabet. It ends in \z
    // because a plain $ would also match before a final line break and let such a token pass.
    const QRegularExpression token(QStringLiteral("^[A-Za-z0-9_-]{32}\\z"));
    std::set<std::string> tokens;
    std::vector<std::string> ids;
    for (const auto& arguments : starts) {
        // The four arguments are id, password, port and leaf. A check outside a connection sends
        // no "connectedPath", which would be a fifth one.
        EXPECT_EQ(arguments.size(), 4u) << arguments.dump();
        const std::string id = arguments.at("id").get<std::string>();
        const std::string password = arguments.at("password").get<std::string>();
        EXPECT_TRUE(token.match(QString::fromStdString(id)).hasMatch()) << id;
        EXPECT_TRUE(token.match(QString::fromStdString(password)).hasMatch()) << password;
        tokens.insert(id);
        tokens.insert(password);
        ids.push_back(id);
        EXPECT_GT(arguments.at("port").get<int>(), 0);
    }
    // Three sessions with an id and a password each give 6 values. A set drops duplicates, so one
    // reused value anywhere would leave 5.
    EXPECT_EQ(tokens.size(), 6u) << "every id and password is new";
    EXPECT_EQ(probeHost.stops(), ids);

    // The leaf: the transport's ingress alone, renamed, its server resolved by the system.
    const auto leaves = probeHost.leaves();
    ASSERT_EQ(leaves.size(), 3u);
    const char* types[] = {"vless", "shadowsocks", "hysteria2"};
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        EXPECT_EQ(leaves[i].at("type"), types[i]);
        EXPECT_EQ(leaves[i].at("tag"), "probe");
        EXPECT_EQ(leaves[i].at("server"), "127.0.0.1");
        EXPECT_FALSE(leaves[i].contains("detour"));
    }

    // Three probes per session, all through that session's proxy with its credentials.
    EXPECT_EQ(origin.hits("/generate_204"), 6);
    EXPECT_EQ(origin.hits("/cdn-cgi/trace"), 3);
    for (const auto& request : origin.requests()) {
        EXPECT_EQ(request.header("cache-control"), "no-cache");
    }

    EXPECT_EQ(sourceLines(log),
              (QStringList{QStringLiteral("Info|MobileTransportQualitySource|Transport check vless-ws completed: 3/3"),
                           QStringLiteral("Info|MobileTransportQualitySource|Transport check ss2022 completed: 3/3"),
                           QStringLiteral("Info|MobileTransportQualitySource|Transport check hysteria2 completed: 3/3")}));
    for (const auto& start : starts) {
        EXPECT_FALSE(log.contains(QString::fromStdString(start.at("password").get<std::string>())));
    }
}

TEST_F(MobileTransportQualitySourceTest, AnyOtherAnswerThanTheExpectedOneFailsTheProbe) {
    // The redirect targets would answer with a reply that counts as a success. If a redirect were
    // followed, the case would reach 3 successes and the target would show a hit, so both checks
    // would notice.
    origin.script("/moved", test::ScriptedReply::withStatus(204));
    origin.script("/moved-trace", test::ScriptedReply::ok("fl=1\n"));
    // The expected successes follow from how often a path is probed. A bad reply on /generate_204
    // spoils two of the three probes and leaves 1; one on /cdn-cgi/trace spoils a single probe and
    // leaves 2. The last case sits right at the size limit and keeps all 3.
    const struct {
        const char* name;
        std::string path;
        test::ScriptedReply reply;
        int successes;
    } cases[] = {
        {"a permanent redirect is not followed", "/generate_204", test::ScriptedReply::redirect(301, "/moved"), 1},
        {"nor a temporary one", "/cdn-cgi/trace", test::ScriptedReply::redirect(302, "/moved-trace"), 2},
        {"a 200 where 204 belongs", "/generate_204", test::ScriptedReply::withStatus(200), 1},
        {"a body over 8192 bytes", "/cdn-cgi/trace", test::ScriptedReply::ok(std::string(8193, 'x')), 2},
        {"a body of exactly 8192 bytes", "/cdn-cgi/trace", test::ScriptedReply::ok(std::string(8192, 'x')), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A scripted reply stays in place until it is replaced, so both paths go back to their
        // good replies before the case overrides one of them. Without this, the failure of one
        // case would carry over into the next.
        origin.script("/generate_204", test::ScriptedReply::withStatus(204));
        origin.script("/cdn-cgi/trace", test::ScriptedReply::ok("fl=1\n"));
        origin.script(c.path, c.reply);
        const auto measured = measure(singleTransportMode());
        // A failed probe lowers the successes but not the attempts, and the transport stays in the
        // result: 1 of 3 is a measurement. Contrast this with a refusing proxy, where the
        // transport is absent altogether.
        ASSERT_EQ(measured.size(), 1u);
        EXPECT_EQ(measured.at(kWs).successes(), c.successes);
        EXPECT_EQ(measured.at(kWs).attempts(), 3);
    }
    EXPECT_EQ(origin.hits("/moved") + origin.hits("/moved-trace"), 0);
}

TEST_F(MobileTransportQualitySourceTest, AProxyRefusingTheCredentialsEndsTheTransport) {
    test::LogCapture log;
    // The proxy now expects a password the session does not have, so the refusal comes from the
    // proxy before a request reaches the origin. The session was started all the same and still
    // has to be stopped.
    probeHost.requirePassword("not the session's");
    EXPECT_TRUE(measure(singleTransportMode()).empty());
    EXPECT_EQ(sourceLines(log),
              QStringList{
                  QStringLiteral("Info|MobileTransportQualitySource|Transport check vless-ws unavailable at measure (HttpException)")});
    // The first refusal ends the check: no further probe, no question of validity.
    EXPECT_EQ(origin.requests().size(), 0u);
    EXPECT_TRUE(host.calls(kChannel, QStringLiteral("valid")).empty());
    EXPECT_EQ(probeHost.stops().size(), 1u);
}

TEST_F(MobileTransportQualitySourceTest, OnlyASessionTheHostCallsValidKeepsItsSamples) {
    test::LogCapture log;
    host.forget(kChannel, QStringLiteral("valid"));
    host.answer(kChannel, QStringLiteral("valid"), false);
    EXPECT_TRUE(measure(singleTransportMode()).empty());
    EXPECT_EQ(origin.hits("/generate_204"), 2) << "the probes ran";
    EXPECT_TRUE(sourceLines(log).isEmpty()) << "an invalid session is no failure";

    host.forget(kChannel, QStringLiteral("valid"));
    host.neverAnswer(kChannel, QStringLiteral("valid"));
    auto silent = test::startTask(source->measure(singleTransportMode()));
    // The clock may move only once the question has been asked, or the limit would not be running
    // yet. Advancing 4999 ms and then 1 ms pins it at exactly 5 s, and the drain in between gives
    // an early end the chance to show.
    waitForCalls(QStringLiteral("valid"), 2);
    clock.advance(4999ms);
    test::FakeClock::drain();
    EXPECT_FALSE(silent.isReady());
    clock.advance(1ms);
    EXPECT_TRUE(test::waitReady(silent).empty());
    EXPECT_EQ(sourceLines(log).last(),
              QStringLiteral("Info|MobileTransportQualitySource|Transport check vless-ws unavailable at measure (TimeoutException)"));
    EXPECT_EQ(probeHost.stops().size(), 2u);
}

TEST_F(MobileTransportQualitySourceTest, ANewMeasurementLeavesTheFirstWithNothing) {
    // The second measurement starts as soon as the first has finished its first transport, or
    // its last one.
    for (const QString& overtakenAfter : {kWs, kHy}) {
        SCOPED_TRACE(overtakenAfter.toStdString());
        std::vector<QString> reported;
        std::optional<SharedFuture<TransportQualityMap>> second;
        const std::size_t sessions = probeHost.starts().size();
        // The callback starts the second check from inside the first, so it overlaps the first at
        // a known point. Both `reported` and `second` are captured by reference and must stay
        // alive until the first check is done, which the wait below ensures.
        auto first = test::startTask(source->measure(serviceMode(), [&](const QString& transport, const TransportQuality&) {
            reported.push_back(transport);
            if (transport == overtakenAfter) {
                second = test::startTask(source->measure(singleTransportMode()));
            }
        }));
        EXPECT_TRUE(test::waitReady(first).empty()) << "not even what it had finished";
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(test::waitReady(*second).size(), 1u);
        EXPECT_EQ(reported.back(), overtakenAfter) << "the first went no further";
        // The first check opened one session per reported transport and the second opens one more.
        // Overtaken after "vless-ws" that makes 1 + 1 = 2 new sessions, after "hysteria2" 3 + 1 =
        // 4. The earlier round's sessions are taken off through `sessions`.
        EXPECT_EQ(probeHost.starts().size(), sessions + reported.size() + 1);
    }
}

TEST_F(MobileTransportQualitySourceTest, CancelClosesTheProbeInFlightAndStopsTheSession) {
    // The host is slow to close the session's proxy, so only the app can end the probe.
    probeHost.closeProxiesLate(1s);
    // The origin accepts the request but holds back the head of its reply, so the probe is still
    // waiting when the cancel comes. The hit awaited below proves that the request has really
    // arrived.
    origin.script("/generate_204", test::ScriptedReply{.status = 204, .holdHead = true});
    auto running = test::startTask(source->measure(singleTransportMode()));
    test::waitUntil([this]() { return origin.hits("/generate_204") == 1; });

    test::waitReady(test::startTask(source->cancel()));
    // No time passes: the probe ends because its client was closed, not by its time limit.
    EXPECT_TRUE(test::waitReady(running, 10s).empty());
    EXPECT_EQ(origin.hits("/generate_204"), 1);
    EXPECT_TRUE(host.calls(kChannel, QStringLiteral("valid")).empty());
    EXPECT_EQ(probeHost.stops().size(), 2u) << "by the cancel and by the check itself";
    // Only now does the proxy that was told to close late go away. Until the clock has moved by
    // that second, the session may still count as open although it was stopped.
    clock.advance(1s);
    EXPECT_EQ(probeHost.openSessions(), 0u);
}

TEST_F(MobileTransportQualitySourceTest, ProbeLeavesAreTheOneIngressOfTheMode) {
    // An "awg" endpoint keeps what the builder made of it: nothing names a server to resolve.
    int lookups = 0;
    // The preparation is static and takes its parser, lookup and clock as arguments, so it can be
    // tested without a session. For this transport the address sits in the first peer, not in a
    // "server" field of the leaf itself.
    const Json awg = test::runTask(MobileTransportQualitySource::prepareTransportProbe(
        serviceMode().withTransport(QStringLiteral("amneziawg")), parse(),
        fixedLookup(QStringList{QStringLiteral("192.0.2.7")}, &lookups), clock));
    EXPECT_EQ(awg.at("type"), "awg");
    EXPECT_EQ(awg.at("tag"), "probe");
    EXPECT_FALSE(awg.contains("server"));
    EXPECT_EQ(awg.at("peers").at(0).at("address"), "192.0.2.7");
    EXPECT_EQ(lookups, 1) << "the builder's own lookup of the endpoint, and no other";

    // The first IPv4 answer of the resolver becomes the server.
    const Json ws = test::runTask(MobileTransportQualitySource::prepareTransportProbe(
        singleTransportMode(), parse(), fixedLookup(QStringList{QStringLiteral("::1"), QStringLiteral("192.0.2.8")}),
        clock));
    EXPECT_EQ(ws.at("server"), "192.0.2.8");
}

TEST_F(MobileTransportQualitySourceTest, LeavesThatCannotBeProbedAreRefused) {
    // The link is ignored and a configuration with a balancer over two servers is returned. Such a
    // leaf has no single ingress, so a measurement could not be credited to one transport.
    const auto twoIngresses = [](QString) -> QCoro::Task<QString> {
        co_return QStringLiteral(R"({"outbounds":[{"type":"balancer","tag":"b","outbounds":["a","c"]},)"
                                 R"({"type":"vless","tag":"a","server":"localhost","server_port":443},)"
                                 R"({"type":"vless","tag":"c","server":"localhost","server_port":443}]})");
    };
    const VpnMode external(QStringLiteral("mine"), QStringLiteral("Mine"), wsLink(), false, std::nullopt, {},
                           VpnModeOrigin::external);
    Completer<std::optional<QStringList>> unanswered;
    const AddressLookup never = [unanswered](QString) { return unanswered.future().task(); };
    const struct {
        const char* name;
        VpnMode mode;
        MobileTransportQualitySource::Parse parse;
        AddressLookup lookup;
        QString failure;
    } cases[] = {
        {"a mode without transport choice", external, parse(), {},
         QStringLiteral("FormatException: Not an owned mode")},
        {"two ingresses", singleTransportMode(), twoIngresses, {},
         QStringLiteral("FormatException: A probe must have one ingress")},
        {"no address", singleTransportMode(), parse(), fixedLookup(QStringList{}),
         QStringLiteral("SocketException: Ingress DNS unavailable")},
        {"IPv6 only", singleTransportMode(), parse(), fixedLookup(QStringList{QStringLiteral("::1")}),
         QStringLiteral("SocketException: Ingress DNS unavailable")},
        {"a resolver that never answers", singleTransportMode(), parse(), never,
         QStringLiteral("SocketException: Ingress DNS unavailable")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = test::startTask(
            MobileTransportQualitySource::prepareTransportProbe(c.mode, c.parse, c.lookup, clock));
        // Each poll moves the clock by one second, so the lookup that never answers runs into its
        // time limit however long that is. This test fixes the outcome, not the length of the
        // limit.
        test::waitUntil([&]() {
            clock.advance(1s);
            return prepared.isReady();
        });
        EXPECT_EQ(failureOf(prepared.task()), c.failure);
    }
    unanswered.complete(std::nullopt);  // lets the abandoned lookup end
    test::FakeClock::drain();
}

TEST_F(MobileTransportQualitySourceTest, ARefusedStartIsLoggedWithItsStageAndTheNextTransportGoesOn) {
    test::LogCapture log;
    probeHost.refuseNextStart(PlatformException(QStringLiteral("PROBE_START"), QStringLiteral("busy")));
    const auto measured = measure(serviceMode());
    // The mode has three transports that can be probed. The first is refused at its start and is
    // missing from the result, without even a 0 of 3, while the other two are measured as usual.
    EXPECT_EQ(measured.size(), 2u);
    EXPECT_FALSE(measured.contains(kWs));
    EXPECT_EQ(sourceLines(log).first(),
              QStringLiteral("Info|MobileTransportQualitySource|Transport check vless-ws unavailable at start (PlatformException)"));
}

// The connected path as the host reports it, before and after the probes.
Json pathAnswer(const char* token = "t1", const char* address = "192.0.2.10", const char* network = "cellular") {
    return Json{{"token", token}, {"pathIdentity", "en0|192.0.2.1"}, {"address", address}, {"network", network},
                {"intent", "tunnel"}};
}

TEST_F(MobileTransportQualitySourceTest, AConnectedCheckProbesOverThePathTheHostReports) {
    host.answer(kChannel, QStringLiteral("connectedPath"), pathAnswer());
    // The wanted list holds a duplicate and two transports that are not probed. The result has one
    // entry each for "ss2022" and "vless-ws"; it is a map, so its comparison says nothing about
    // the order of the sessions.
    const auto measured = test::runTask(source->measureConnected(
        serviceMode(), {kSs, QStringLiteral("vless-xhttp"), QStringLiteral("amneziawg"), kWs, kSs}));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured->network, TransportNetwork::cellular);
    EXPECT_EQ(measured->pathKey, QStringLiteral("en0|192.0.2.1/192.0.2.10"));
    EXPECT_EQ(measured->intent, QStringLiteral("tunnel"));
    const auto perfect = TransportQuality::fromMeasurement(3, 0, 3);
    EXPECT_EQ(measured->qualities, (TransportQualityMap{{kSs, perfect}, {kWs, perfect}}));

    // Every name resolves to the path's address, and every session names the path.
    for (const auto& start : probeHost.starts()) {
        EXPECT_EQ(start.at("connectedPath"), "t1");
        EXPECT_EQ(Json::parse(start.at("leaf").get<std::string>()).at("server"), "192.0.2.10");
    }
    const auto paths = host.calls(kChannel, QStringLiteral("connectedPath"));
    ASSERT_EQ(paths.size(), 2u);
    // The argument tells the two questions apart: true for the one before the probes, false for
    // the one after them. Together with the checks of the first and last call, this shows that the
    // sessions lie between the two.
    EXPECT_EQ(paths[0].arguments, true);
    EXPECT_EQ(paths[1].arguments, false);
    EXPECT_EQ(host.calls().front().method, QStringLiteral("connectedPath"));
    EXPECT_EQ(host.calls().back().method, QStringLiteral("connectedPath"));
}

TEST_F(MobileTransportQualitySourceTest, AConnectedCheckWithoutAStablePathGivesNothing) {
    Json withoutToken = pathAnswer();
    withoutToken.erase("token");
    Json otherIntent = pathAnswer();
    otherIntent["intent"] = nullptr;
    const auto unhandled = [this]() { host.leaveUnhandled(kChannel, QStringLiteral("connectedPath")); };
    const auto refused = [this]() {
        host.fail(kChannel, QStringLiteral("connectedPath"), PlatformException(QStringLiteral("NO_PATH"), QString()));
    };
    // Answers are given in order, one per question. With "t1" and then "t2" the first lets a
    // session start and the second discards its samples, so one session is expected and still no
    // result. Where the first answer is already unusable, no session may start.
    const struct {
        const char* name;
        std::vector<Json> answers;
        std::function<void()> script;
        std::size_t sessions;
    } cases[] = {
        {"no token", {withoutToken}, {}, 0},
        {"an empty token", {pathAnswer("")}, {}, 0},
        {"an IPv6 address", {pathAnswer("t1", "2001:db8::1")}, {}, 0},
        {"no address", {pathAnswer("t1", "")}, {}, 0},
        {"no path at all", {Json()}, {}, 0},
        {"no handler", {}, unhandled, 0},
        {"a platform error", {}, refused, 0},
        {"a changed token", {pathAnswer("t1"), pathAnswer("t2")}, {}, 1},
        {"a changed intent", {pathAnswer(), otherIntent}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.forget(kChannel, QStringLiteral("connectedPath"));
        for (const Json& answer : c.answers) {
            host.answer(kChannel, QStringLiteral("connectedPath"), answer);
        }
        if (c.script) {
            c.script();
        }
        // Starts add up over all cases of the loop, so each case is judged by the difference it
        // makes.
        const std::size_t before = probeHost.starts().size();
        EXPECT_EQ(test::runTask(source->measureConnected(singleTransportMode(), {kWs})), std::nullopt);
        EXPECT_EQ(probeHost.starts().size(), before + c.sessions);
    }

    // A path that does not answer in 5 s counts as none.
    host.forget(kChannel, QStringLiteral("connectedPath"));
    host.neverAnswer(kChannel, QStringLiteral("connectedPath"));
    auto silent = test::startTask(source->measureConnected(singleTransportMode(), {kWs}));
    // The question has to be on its way and its limit running before the clock jumps, otherwise
    // the 5 s would pass unnoticed and the check would stay pending.
    test::FakeClock::drain();
    clock.advance(5s);
    EXPECT_EQ(test::waitReady(silent), std::nullopt);

    // Nor is a mode without transport choice asked about.
    const std::size_t asked = host.calls(kChannel, QStringLiteral("connectedPath")).size();
    const VpnMode external(QStringLiteral("mine"), QStringLiteral("Mine"), wsLink(), false, std::nullopt, {},
                           VpnModeOrigin::external);
    EXPECT_EQ(test::runTask(source->measureConnected(external, {kWs})), std::nullopt);
    EXPECT_EQ(host.calls(kChannel, QStringLiteral("connectedPath")).size(), asked);
}

TEST_F(MobileTransportQualitySourceTest, AnUnknownNetworkNameIsUnknown) {
    // An unfamiliar network name does not spoil the path: the measurement is kept and only its
    // network becomes unknown.
    host.answer(kChannel, QStringLiteral("connectedPath"), pathAnswer("t1", "192.0.2.10", "satellite"));
    const auto measured = test::runTask(source->measureConnected(singleTransportMode(), {kWs}));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured->network, TransportNetwork::unknown);
}

TEST_F(MobileTransportQualitySourceTest, NetworkEventsAreSharedAndCarryNothing) {
    host.acceptListeners(kNetworkChannel);
    int first = 0;
    int second = 0;
    Subscription one = source->networkChanges().listen([&first](const Unit&) { ++first; });
    Subscription two = source->networkChanges().listen([&second](const Unit&) { ++second; });
    // Listening on the native channel begins with queued work, so the loop must run before the
    // host is asked about it or sends events.
    test::FakeClock::drain();
    ASSERT_TRUE(host.isListening(kNetworkChannel));
    // The two payloads differ in shape, a string and an object, yet each counts as one event for
    // both listeners. The content has no influence on whether an event is passed on.
    host.sendEvent(kNetworkChannel, "wifi");
    host.sendEvent(kNetworkChannel, Json{{"anything", 1}});
    test::FakeClock::drain();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(host.calls(kNetworkChannel, QStringLiteral("listen")).size(), 1u) << "one stream for both";
}

}  // namespace
}  // namespace quil
