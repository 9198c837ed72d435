/*
 * Drives the probe handler over its method channel and then talks plain HTTP to the loopback proxy
 * that a started session opens. The first fixture starts sessions by hand; its clock and network
 * path are fakes, so expiry and path changes happen on demand, while the sockets and the TLS
 * origin are real. The second fixture derives from it and lets the app's own measurement source
 * start the sessions, through a separate host whose port map leads the service's ports to local
 * ones. A session is known by its id, and its proxy asks for the password given at the start.
 */
#include "host/transport_probe_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/method_codec.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/utils/loopback_port.h"
#include "app/core/utils/random_id.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/service_origin.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_network_path_monitor.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;

const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// The trailing %3D is an escaped equals sign: mode() puts this text into a link as it stands, so
// it has to be escaped here already.
const QString kKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D");

// The two paths differ in route and in token, so a change from one to the other alters both things
// a session may be tied to.
const NetworkPath kWired{{"en0", "192.168.1.1", "192.168.1.20", TransportNetwork::ethernet}, QStringLiteral("wired-token")};
const NetworkPath kWireless{{"wl0", "10.0.0.1", "10.0.0.7", TransportNetwork::wifi}, QStringLiteral("wireless-token")};

// Whether a socket can be bound to 127.0.0.1:port right now.
bool portIsFree(int port) {
    // SO_REUSEADDR is not set, so the bind would also fail while an accepted connection on the
    // port lingers in TIME_WAIT. The tests ask only about ports that nothing has connected to.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The answer is taken before the close, which gives the port back, so the check itself does
    // not stand in the way of a later start.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// The proxy checks a leaf's TLS answer in real time (3 s in the product, where the app's own 3 s
// probe limit is real time too). On a machine three times oversubscribed, setting up the check and
// the test origin's handshake can take longer, and a check cut short by time would give the 502
// a wrong name must give for another reason; so the tests give the proxy this much.
constexpr std::chrono::seconds kLeafCheckLimit{30};

// Sends `request` to 127.0.0.1:port and gives what comes back until the peer closes (or twice the
// leaf check's limit passes: only a proxy that never answers takes that long).
std::string askProxy(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit is 2 * 30 = 60 seconds and holds for each recv, not for the whole reply.
    timeval guard{2 * kLeafCheckLimit.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // The request must leave in one send, or nothing is read. MSG_NOSIGNAL turns a peer that has
    // already closed into an error instead of a SIGPIPE that would end the test program. On
    // failure the reply stays empty, which no expected status line matches.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t received = 0;
        // Zero (the peer closed) and -1 (the time limit or an error) both end the loop, and what
        // arrived until then is still returned.
        while ((received = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            reply.append(buffer, static_cast<std::size_t>(received));
        }
    }
    ::close(fd);
    return reply;
}

// The value of a Basic credentials header: user and password joined by a colon, then base64. For
// example "probe" and "x" give "Basic cHJvYmU6eA==".
std::string basic(const std::string& user, const std::string& password) {
    return "Basic " + QByteArray::fromStdString(user + ":" + password).toBase64().toStdString();
}

// Member order matters here: the handler owned by the host keeps a pointer to the clock and a
// callback into the origin. Members are destroyed in reverse, so the host goes before what its
// handler refers to.
class TransportProbeHandlerTest : public ::testing::Test {
protected:
    // The empty braces are the port map: leaf ports are used as given. The certificate comes
    // through a callback, so it is read from the origin when the handler asks for it.
    void SetUp() override {
        host.addHandler(std::make_unique<TransportProbeHandler>(TransportProbeHandler::Setup{
            monitor, tunnel, &clock, [this] { return origin.caPem(); }, {}, kLeafCheckLimit}));
    }

    // Runs the call to its end on the test's thread of control. An error reply comes out as a
    // PlatformException, which fails the test unless the call was made through failure().
    Json call(const QString& method, Json arguments = nullptr) {
        return test::runTask(channel.invoke(method, std::move(arguments)));
    }
    // The error code of a call that must fail.
    QString failure(const QString& method, Json arguments) {
        try {
            call(method, std::move(arguments));
        } catch (const PlatformException& error) {
            return error.code();
        }
        // A call that succeeds gives "none", so tests can compare success and failure alike.
        // Exceptions of other types are not caught and fail the test.
        return QStringLiteral("none");
    }

    // The leaf travels as JSON text inside the JSON arguments, hence the dump(); an object in its
    // place is refused.
    Json startArguments(int port, const std::string& id, const std::string& password, Json leaf) {
        return Json{{"id", id}, {"leaf", leaf.dump()}, {"port", port}, {"password", password}};
    }
    // A leaf without a tls section: the origin's port gives it a listener, a closed port a refused
    // connection.
    Json tcpLeaf(int port) const {
        return Json{{"type", "shadowsocks"}, {"tag", "probe"}, {"server", "127.0.0.1"}, {"server_port", port}};
    }

    FakeClock clock;
    test::TestOrigin origin{test::TestOrigin::Transport::tls};
    std::shared_ptr<test::FakeNetworkPathMonitor> monitor = std::make_shared<test::FakeNetworkPathMonitor>(kWired);
    // Shared with the handler, so a test changes the tunnel by assigning through the pointer. As
    // first made it means that there is no tunnel.
    std::shared_ptr<RelayedTunnel> tunnel = std::make_shared<RelayedTunnel>();
    NativeHost host;
    MethodChannel channel{QString::fromLatin1(TransportProbeHandler::kChannel), host, clock};
    // The id and the password are tokens of the same form, which lets a test pass the password as
    // a well-formed id that no session has.
    const std::string id = randomUrlSafeToken(24).toStdString();
    const std::string password = randomUrlSafeToken(24).toStdString();
};

// Apart from the call that is no map at all, the cases take a full set of good arguments and spoil
// one of them, so a refusal can be laid to that one.
TEST_F(TransportProbeHandlerTest, StartRefusesMalformedArguments) {
    const int port = freeLoopbackPort();
    const Json leaf = tcpLeaf(origin.port());
    const auto without = [&](const char* key) {
        auto arguments = startArguments(port, id, password, leaf);
        arguments.erase(key);
        return arguments;
    };
    // Replaces a good value or adds a key that startArguments leaves out, as for "connectedPath".
    const auto with = [&](const char* key, Json value) {
        auto arguments = startArguments(port, id, password, leaf);
        arguments[key] = std::move(value);
        return arguments;
    };
    // Where a character is the point, the length is kept: the id with a slash loses its first
    // character and gains "/". The ports lie just outside the range or in another type, such as
    // 65536, one above the highest port.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"not a map", Json("start")},
        {"no id", without("id")},
        {"short id", with("id", id.substr(1))},
        {"id with a slash", with("id", "/" + id.substr(1))},
        {"short password", with("password", password.substr(2))},
        {"no port", without("port")},
        {"privileged port", with("port", 80)},
        {"port too high", with("port", 65536)},
        {"port as text", with("port", std::to_string(port))},
        {"leaf not JSON", with("leaf", "{")},
        {"leaf as an object", with("leaf", leaf)},
        {"leaf of another type", with("leaf", Json{{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", 443}}.dump())},
        {"leaf without server", with("leaf", Json{{"type", "vless"}, {"server_port", 443}}.dump())},
        {"leaf port zero", with("leaf", Json{{"type", "awg"}, {"server", "127.0.0.1"}, {"server_port", 0}}.dump())},
        {"path token not text", with("connectedPath", 7)},
    };
    for (const auto& [name, arguments] : cases) {
        EXPECT_EQ(failure(QStringLiteral("start"), arguments), QStringLiteral("BAD_ARGUMENTS")) << name;
    }
    // A refused start must not have bound the port, not even for the cases whose port was good.
    EXPECT_TRUE(portIsFree(port));
}

// One session takes all four requests in turn, so this also shows that refusing a request does not
// end the session.
TEST_F(TransportProbeHandlerTest, TheProxyWantsItsCredentialsAndCONNECT) {
    const int port = freeLoopbackPort();
    call(QStringLiteral("start"), startArguments(port, id, password, tcpLeaf(origin.port())));
    // Ends after the request line on purpose: the cases add their headers and the empty line that
    // closes the head.
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    };
    // The wrong password and the wrong user keep the length of the right ones. The plain GET
    // carries good credentials, so its 405 is about the method and cannot be a hidden 407.
    const std::vector<Case> cases = {
        {"no credentials", target + "\r\n", "HTTP/1.1 407 "},
        {"wrong password", target + "Proxy-Authorization: " + basic("probe", password.substr(1) + "x") + "\r\n\r\n",
         "HTTP/1.1 407 "},
        {"wrong user", target + "Proxy-Authorization: " + basic("probf", password) + "\r\n\r\n", "HTTP/1.1 407 "},
        {"plain GET", "GET http://127.0.0.1/ HTTP/1.1\r\nProxy-Authorization: " + basic("probe", password) + "\r\n\r\n",
         "HTTP/1.1 405 "},
    };
    for (const auto& entry : cases) {
        const auto reply = askProxy(port, entry.request);
        EXPECT_TRUE(reply.starts_with(entry.status)) << entry.name << ": " << reply;
        // HTTP wants a 407 to name the scheme the client should use; without that header a client
        // has no ground to send its credentials.
        if (entry.status == "HTTP/1.1 407 ") {
            EXPECT_NE(reply.find("Proxy-Authenticate: Basic"), std::string::npos) << entry.name;
        }
    }
    call(QStringLiteral("stop"), id);
}

TEST_F(TransportProbeHandlerTest, ALeafThatDoesNotAnswerGives502) {
    struct Case {
        const char* name;
        Json leaf;
    };
    // One number serves for TCP and UDP alike: nothing is expected to listen there on either.
    const int closed = test::closedLoopbackPort();
    const std::vector<Case> cases = {
        {"closed TCP port", tcpLeaf(closed)},
        {"refused UDP port", Json{{"type", "hysteria2"}, {"server", "127.0.0.1"}, {"server_port", closed}}},
        // The origin answers TLS, but for "localhost" only.
        {"TLS name that does not match",
         Json{{"type", "vless"},
              {"server", "127.0.0.1"},
              {"server_port", origin.port()},
              {"tls", {{"enabled", true}, {"server_name", "other.example"}}}}},
    };
    // The rounds start under the same id without a stop between them, since a new start ends the
    // session before it. That leaves one session for the stop after the loop.
    for (const auto& entry : cases) {
        const int port = freeLoopbackPort();
        call(QStringLiteral("start"), startArguments(port, id, password, entry.leaf));
        // Credentials are right and the target is the living origin, so the 502 can come only from
        // the leaf.
        const auto reply = askProxy(port, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                                              " HTTP/1.1\r\nProxy-Authorization: " + basic("probe", password) +
                                              "\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 ")) << entry.name << ": " << reply;
    }
    call(QStringLiteral("stop"), id);
}

TEST_F(TransportProbeHandlerTest, ValidHoldsWhileTheSessionLivesOnItsPath) {
    const int port = freeLoopbackPort();
    call(QStringLiteral("start"), startArguments(port, id, password, tcpLeaf(origin.port())));
    // The same id and port again: were the first session still holding the port, the bind would
    // fail and the code would be PROBE_START.
    EXPECT_EQ(failure(QStringLiteral("start"), startArguments(port, id, password, tcpLeaf(origin.port()))),
              QStringLiteral("none"))
        << "a second start ends the first session before it binds";
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(true));
    EXPECT_EQ(call(QStringLiteral("valid"), password), Json(false)) << "an unknown id";
    // Stopping an unknown id answers null, not an error, and the next line shows that the running
    // session is untouched.
    EXPECT_EQ(call(QStringLiteral("stop"), password), Json()) << "any id may be stopped";
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(true));

    // A change of path makes the session invalid but does not end it: valid compares the current
    // path with that of the start, so going back makes it true again.
    monitor->change(kWireless);
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(false));
    monitor->change(kWired);
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(true)) << "the identity is the start's again";

    EXPECT_EQ(call(QStringLiteral("stop"), id), Json());
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(false));
    EXPECT_TRUE(portIsFree(port));

    // Left alone, a session ends itself.
    call(QStringLiteral("start"), startArguments(port, id, password, tcpLeaf(origin.port())));
    // The lifetime's end is exclusive: one millisecond before it the session is valid, and exactly
    // at it the session is gone and its port free.
    clock.advance(TransportProbeHandler::kLifetime - std::chrono::milliseconds(1));
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(true));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(false));
    EXPECT_TRUE(portIsFree(port));

    // A port already taken.
    const auto taken = test::listenOnLoopback(1);
    // The arguments are good here and only the bind fails, so the code differs from BAD_ARGUMENTS.
    EXPECT_EQ(failure(QStringLiteral("start"), startArguments(taken.port, id, password, tcpLeaf(origin.port()))),
              QStringLiteral("PROBE_START"));
    ::close(taken.socket);
}

TEST_F(TransportProbeHandlerTest, TheConnectedPathNamesTheTunnelsServer) {
    EXPECT_EQ(call(QStringLiteral("connectedPath"), true), Json()) << "no tunnel";
    *tunnel = RelayedTunnel{true, "localhost"};
    // The token, identity and network come from the current path, while the address is the
    // tunnel's server "localhost" resolved to 127.0.0.1.
    const Json expected{{"token", "wired-token"},
                        {"pathIdentity", kWired.route.identity()},
                        {"address", "127.0.0.1"},
                        {"network", "ethernet"},
                        {"intent", nullptr}};
    EXPECT_EQ(call(QStringLiteral("connectedPath"), true), expected);
    EXPECT_EQ(call(QStringLiteral("connectedPath"), false), expected);
    monitor->change(std::nullopt);
    EXPECT_EQ(call(QStringLiteral("connectedPath"), true), Json()) << "no default path";
    monitor->change(kWired);

    // A connected check holds while its path does, and starts only on the current one.
    const int port = freeLoopbackPort();
    auto arguments = startArguments(port, id, password, tcpLeaf(origin.port()));
    arguments["connectedPath"] = "old-token";
    // The token is well formed but not the current one, so the start is refused as a changed path
    // and not as a bad argument.
    EXPECT_EQ(failure(QStringLiteral("start"), arguments), QStringLiteral("PATH_CHANGED"));
    arguments["connectedPath"] = "wired-token";
    call(QStringLiteral("start"), arguments);
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(true));
    // The same identity under a new token is a new stretch on the path.
    monitor->change(NetworkPath{kWired.route, QStringLiteral("later-token")});
    // A session started with a connected path is held to the token too, where one started without
    // it went by the identity alone.
    EXPECT_EQ(call(QStringLiteral("valid"), id), Json(false));
    call(QStringLiteral("stop"), id);
}

// Hands every call to the host, with the password of each "start" changed: the app's proxy
// client then holds credentials the session does not know.
class PasswordChangingMessenger final : public BinaryMessenger {
public:
    // Keeps a reference, so the host must outlive the messenger.
    explicit PasswordChangingMessenger(NativeHost& host) : m_host(host) {}
    void send(const QString& channel, ChannelBytes message, BinaryReply reply) override {
        auto call = MethodCodec::decodeCall(message);
        if (call.method == QStringLiteral("start")) {
            // The new password has the form of a good one, so the start still succeeds and the
            // mismatch shows only when the client reaches the proxy.
            call.arguments["password"] = randomUrlSafeToken(24).toStdString();
            message = MethodCodec::encodeCall(call);
        }
        m_host.send(channel, std::move(message), std::move(reply));
    }
    // Handlers go to the host unchanged; only outgoing calls are altered.
    void setMessageHandler(const QString& channel, BinaryHandler handler) override {
        m_host.setMessageHandler(channel, std::move(handler));
    }

private:
    NativeHost& m_host;
};

// The app's own source drives the sessions through the real host: the TLS origin stands in for
// the "vless-ws" endpoint and for both probe hosts; nothing listens at the other transports' ports.
class AppMeasurementTest : public TransportProbeHandlerTest {
protected:
    // The base SetUp is not called: this class has a host of its own that hides the inherited one,
    // and its handler needs a filled port map.
    void SetUp() override {
        ServiceOrigin::setCurrent({QStringLiteral("localhost"), 443});
        ASSERT_TRUE(core.ready()) << core.error().toStdString();
        origin.script("/generate_204", test::ScriptedReply::withStatus(204));
        origin.script("/cdn-cgi/trace", test::ScriptedReply::ok("fl=1\nh=localhost\n"));
        // The service's links keep its fixed ports; the host maps them to the local servers.
        const auto closed = static_cast<std::uint16_t>(test::closedLoopbackPort());
        // The leaf check's margin as above: only the app's clock is the test's.
        host.addHandler(std::make_unique<TransportProbeHandler>(TransportProbeHandler::Setup{
            monitor, tunnel, &clock, [this] { return origin.caPem(); },
            {{443, static_cast<std::uint16_t>(origin.port())}, {9444, closed}, {9445, closed}},
            kLeafCheckLimit}));
    }
    // The service origin is static state that would reach later tests, so it is put back here; the
    // framework runs this even when SetUp failed at an assertion.
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    // The three links use ports 443, 9444 and 9445, the keys of the port map in SetUp: the first
    // leads to the origin, the other two to a closed port.
    VpnMode mode() const {
        const QString wsLink = QStringLiteral("vless://") + kUuid +
                               QStringLiteral("@localhost:443?type=ws&security=tls&path=%2Fws&sni=localhost#Smart");
        const std::vector<VpnTransportAlternative> alternatives = {
            {QStringLiteral("ss2022"),
             QStringLiteral("ss://2022-blake3-aes-256-gcm:") + kKey + QStringLiteral("@localhost:9444#Smart")},
            {QStringLiteral("hysteria2"), QStringLiteral("hysteria2://hy2-secret@localhost:9445?sni=localhost"
                                                         "&obfs=salamander&obfs-password=obfs-secret#Smart")},
        };
        return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"), wsLink, false, std::nullopt, alternatives);
    }

    TransportQualityMap measure(BinaryMessenger& messenger) {
        auto parser = std::make_shared<CoreClientModeParser>(core.client());
        // The client has to accept the origin's own certificate authority, and the URLs say
        // "localhost" because that is the name the origin's certificate holds.
        MobileTransportQualitySource::Reach reach{
            HttpClientFactory(HttpClientOptions{.extraCaPem = origin.caPem()}),
            origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/generate_204")),
            origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/cdn-cgi/trace"))};
        auto source = std::make_shared<MobileTransportQualitySource>(
            [parser](QString link) { return parser->parseModeConfiguration(std::move(link)); }, messenger,
            std::move(reach), MobileTransportQualitySource::kSupportedTransports, clock, clock);
        auto measured = test::runTask(source->measure(mode()));
        // Disposed and drained before returning, so that work still queued runs while the
        // messenger and the parser exist; the messenger may be a local of the calling test.
        source->dispose();
        FakeClock::drain();
        return measured;
    }

    test::StandInCore core;
    // The host of the app's measurements; the fixture's own has no handler of this channel.
    NativeHost host;
};

TEST_F(AppMeasurementTest, LevelsFollowTheLeafsAnswer) {
    const auto measured = measure(host);
    // Transports that do not answer still have an entry, with level 0. The next test differs in
    // that: there the map is empty.
    ASSERT_EQ(measured.size(), 3u);
    EXPECT_EQ(measured.at(QStringLiteral("vless-ws")).level(), 4);
    EXPECT_EQ(measured.at(QStringLiteral("ss2022")).level(), 0);
    EXPECT_EQ(measured.at(QStringLiteral("hysteria2")).level(), 0);
    // Only the answering leaf let its probes through to the origin.
    EXPECT_EQ(origin.hits("/generate_204"), 2);
    EXPECT_EQ(origin.hits("/cdn-cgi/trace"), 1);
}

// The session starts, but its proxy refuses the client. That tells nothing of the leaf, so no
// level is given, not even 0.
TEST_F(AppMeasurementTest, CredentialsTheSessionDoesNotKnowEndTheCheckAt407) {
    test::LogCapture log;
    PasswordChangingMessenger messenger(host);
    EXPECT_TRUE(measure(messenger).empty());
    const auto lines = log.lines().filter(QStringLiteral("|MobileTransportQualitySource|"));
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("vless-ws unavailable at measure"))) << lines[0].toStdString();
    // The refusal comes before any tunnel is opened, so the origin sees no probe although its leaf
    // would have answered.
    EXPECT_EQ(origin.hits("/generate_204"), 0);
}

}  // namespace
}  // namespace quil::host
