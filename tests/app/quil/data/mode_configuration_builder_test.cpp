#include "app/quil/data/mode_configuration_builder.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/external_subscription.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/content_id.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_client.h"
#include "tests/support/qt_printers.h"
#include "tests/support/stand_in_core.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The expected documents below spell this value out inside raw JSON literals, so a change here has
// to be repeated there.
const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// The trailing "=" matters: where a key is the user part of a link it is written as %3D, and the
// expected documents hold the decoded form again.
const QString kKey1 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString kKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
const QString kKey3 = QStringLiteral("AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=");
// Sits between a group's tag and the leaf's index, so leaf 0 of group P is tagged P, then this
// marker, then 0.
const QString kHide = QStringLiteral("\u00a7hide\u00a7");

// The path is percent-encoded here and comes back decoded: %2Fws in the link is "/ws" in the
// expected outbound. The name goes in as the fragment, which the core returns as the outbound's
// tag.
QString wsLink(const QString& name) {
    return QStringLiteral("vless://") + kUuid +
           QStringLiteral("@api.quilvpn.example:443?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example#") + name;
}

std::vector<VpnTransportAlternative> alternatives(const QString& name) {
    // The order counts, because the system resolver test picks the AmneziaWG entry by index 3.
    // Each transport has its own port, 9444 to 9447, so the port in a document shows which link
    // was used.
    return {
        {QStringLiteral("ss2022"), QStringLiteral("ss://2022-blake3-aes-256-gcm:") + QString(kKey1).replace(QStringLiteral("="), QStringLiteral("%3D")) +
                                       QStringLiteral("@api.quilvpn.example:9444#") + name},
        {QStringLiteral("hysteria2"), QStringLiteral("hysteria2://hy2-secret@api.quilvpn.example:9445?sni=api.quilvpn.example"
                                                     "&obfs=salamander&obfs-password=obfs-secret#") + name},
        {QStringLiteral("vless-xhttp"), QStringLiteral("vless://") + kUuid +
                                            QStringLiteral("@api.quilvpn.example:9446?encryption=none&security=tls"
                                                           "&sni=api.quilvpn.example&type=xhttp&path=%2Fvaziz-ingress&mode=auto#") + name},
        {QStringLiteral("amneziawg"),
         QStringLiteral("awg://") + QString(kKey1).replace(QStringLiteral("="), QStringLiteral("%3D")) +
             QStringLiteral("@api.quilvpn.example:9447?publickey=") + kKey2 + QStringLiteral("&address=10.8.0.2%2F32&presharedkey=") +
             kKey3 + QStringLiteral("&mtu=1280&jc=4&jmin=40&jmax=70&s1=15&s2=20&s3=0&s4=0&h1=101&h2=202&h3=303&h4=404#") + name},
    };
}

// A logical mode of the service with all four alternative transports.
VpnMode velmorMode(const QString& id = QuilLogicalModes::dynamicId, const QString& name = QStringLiteral("Dynamic")) {
    // The fourth argument is the direct flag, which the catalogue test reads back as the "direct"
    // entry. No transport is selected here, so the mode uses its WebSocket link until
    // withTransport picks an alternative.
    return VpnMode(id, name, wsLink(name), false, std::nullopt, alternatives(name));
}

// Folds success and failure into one string, so a test can compare the error kind and message
// together, as in "FormatException: Invalid parsed mode". Success gives "built".
template <typename T>
QString failureOf(const SharedFuture<T>& future) {
    // Only AppError is turned into text. An exception of another type leaves this function and
    // fails the test, so it can't be mistaken for an expected refusal.
    try {
        test::waitReady(future);
    } catch (const AppError& error) {
        return QString::fromLatin1(error.kindName().data()) + QStringLiteral(": ") + error.message();
    }
    return QStringLiteral("built");
}

// Answers every parse from a function of the link, as a core that may rewrite fields would.
class FunctionParser final : public ModeConfigurationParser {
public:
    explicit FunctionParser(std::function<QString(const QString&)> answer) : m_answer(std::move(answer)) {}
    QCoro::Task<QString> parseModeConfiguration(QString link) override {
        // Recorded before the answer is computed, so an empty list proves that the parser was
        // never asked.
        links << link;
        co_return m_answer(link);
    }
    QStringList links;

private:
    std::function<QString(const QString&)> m_answer;
};

class ModeConfigurationBuilderTest : public ::testing::Test {
protected:
    // The origin is static and one test moves it to localhost. Without this reset the later tests
    // in the same process would run against that origin.
    void SetUp() override { ServiceOrigin::setCurrent({}); }

    // The builder over the real stand-in core, with a fixed address for AmneziaWG hosts.
    ModeConfigurationBuilder realBuilder() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_TRUE(core.ready()) << core.error().toStdString();
        AddressLookup lookup = [](QString) -> QCoro::Task<std::optional<QStringList>> {
            co_return QStringList{QStringLiteral("198.51.100.7")};
        };
        // The lookup answers with the same IPv4 address for whatever host is asked, so the
        // AmneziaWG document can be compared as fixed text without touching DNS.
        return ModeConfigurationBuilder(std::make_shared<CoreClientModeParser>(core.client()), lookup, &clock);
    }

    test::FakeClock clock;
    test::StandInCore core;
};

// The link points at the service's own host, yet there is no balancer and the tag stays "Smart".
// What sets this mode apart from velmorMode is its id and its lack of alternatives.
TEST_F(ModeConfigurationBuilderTest, PlainModePassesTheCoresAnswerThrough) {
    const VpnMode plain(QStringLiteral("7569a01cdad17b7319271475c2df005b9cfcd83b618e474b2d76376905f12e64"),
                        QStringLiteral("Smart"), wsLink(QStringLiteral("Smart")), false);
    const QString document = test::runTask(realBuilder().prepareNativeModeConfiguration(plain));
    EXPECT_EQ(document,
              QStringLiteral(R"({"outbounds":[{"type":"vless","tag":"Smart","server":"api.quilvpn.example","server_port":443,)"
                             R"("uuid":"123e4567-e89b-12d3-a456-426614174000","tls":{"enabled":true,)"
                             R"("server_name":"api.quilvpn.example","insecure":false},"transport":{"type":"ws","path":"/ws"}}]})"));
}

// A single server still gets a balancer with one member. The leaf keeps the core's fields in their
// order, but its tag "Dynamic" is replaced by the group's tag, the hide marker and index 0, and
// the balancer refers to it by that name.
TEST_F(ModeConfigurationBuilderTest, OwnedModeWithTheDefaultTransportIsOneBalancedLeaf) {
    const QString document = test::runTask(realBuilder().prepareNativeModeConfiguration(velmorMode()));
    // Belongs to the mode and not to the transport: the same prefix is expected below for ss2022,
    // hysteria2, vless-xhttp and amneziawg.
    const QString prefix = QStringLiteral("quil-e33010320711b8044c89928d");
    EXPECT_EQ(document,
              QStringLiteral(R"({"outbounds":[{"type":"balancer","tag":")") + prefix + QStringLiteral(R"(","outbounds":[")") +
                  prefix + kHide + QStringLiteral(R"(0"],"strategy":"lowest-delay","interrupt_exist_connections":false},)"
                                                 R"({"type":"vless","tag":")") +
                  prefix + kHide +
                  QStringLiteral(R"(0","server":"api.quilvpn.example","server_port":443,"uuid":"123e4567-e89b-12d3-a456-426614174000",)"
                                 R"("tls":{"enabled":true,"server_name":"api.quilvpn.example","insecure":false},)"
                                 R"("transport":{"type":"ws","path":"/ws"}}]})"));
}

TEST_F(ModeConfigurationBuilderTest, EveryAlternativeTransportPassesTheChecksAgainstTheRealCore) {
    const auto builder = realBuilder();
    // AmneziaWG is left out because its leaf goes under "endpoints", so the size and tag checks in
    // this loop would not hold for it.
    for (const QString& transport : {QStringLiteral("ss2022"), QStringLiteral("hysteria2"), QStringLiteral("vless-xhttp")}) {
        const QString document =
            test::runTask(builder.prepareNativeModeConfiguration(velmorMode().withTransport(transport)));
        const Json parsed = Json::parse(document.toStdString());
        // Two entries are the balancer and its one leaf. This has to be fatal, since nlohmann's
        // const operator[] does not check the index used below.
        ASSERT_EQ(parsed["outbounds"].size(), 2u) << transport.toStdString();
        EXPECT_FALSE(parsed.contains("endpoints"));
        EXPECT_EQ(parsed["outbounds"][1]["tag"], (QStringLiteral("quil-e33010320711b8044c89928d") + kHide + QStringLiteral("0")).toStdString());
    }
    // Hysteria2 is compared in full because its answer holds more than the link does:
    // "alpn":["h3"] is expected although the link names no ALPN.
    const QString hysteria = test::runTask(builder.prepareNativeModeConfiguration(velmorMode().withTransport(QStringLiteral("hysteria2"))));
    EXPECT_TRUE(hysteria.contains(QStringLiteral(R"({"type":"hysteria2","tag":"quil-e33010320711b8044c89928d)") + kHide +
                                  QStringLiteral(R"(0","server":"api.quilvpn.example","server_port":9445,"password":"hy2-secret",)"
                                                 R"("obfs":{"type":"salamander","password":"obfs-secret"},)"
                                                 R"("tls":{"enabled":true,"server_name":"api.quilvpn.example","insecure":false,"alpn":["h3"]}})")))
        << hysteria.toStdString();
}

// The leaf moves from "outbounds" to "endpoints", while the balancer still names it by tag. The
// host is replaced by the looked-up address, and the port 9447 comes from the link. Note the
// types: jc to s4 stay numbers, but h1 to h4 become strings, so h1=101 is written "101". The
// allowed ranges and the keepalive of 25 are not in the link and are added while building.
TEST_F(ModeConfigurationBuilderTest, AmneziaWgEndpointIsBuiltLocallyOnTheFixedPort) {
    const QString document =
        test::runTask(realBuilder().prepareNativeModeConfiguration(velmorMode().withTransport(QStringLiteral("amneziawg"))));
    const QString prefix = QStringLiteral("quil-e33010320711b8044c89928d");
    EXPECT_EQ(document,
              QStringLiteral(R"({"outbounds":[{"type":"balancer","tag":")") + prefix + QStringLiteral(R"(","outbounds":[")") +
                  prefix + kHide + QStringLiteral(R"(0"],"strategy":"lowest-delay","interrupt_exist_connections":false}],)"
                                                 R"("endpoints":[{"type":"awg","tag":")") +
                  prefix + kHide + QStringLiteral(R"(0","useIntegratedTun":false,"private_key":")") + kKey1 +
                  QStringLiteral(R"(","address":["10.8.0.2/32"],"mtu":1280,"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"s3":0,"s4":0,)"
                                 R"("h1":"101","h2":"202","h3":"303","h4":"404","peers":[{"address":"198.51.100.7","port":9447,)"
                                 R"("public_key":")") +
                  kKey2 + QStringLiteral(R"(","preshared_key":")") + kKey3 +
                  QStringLiteral(R"(","allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive_interval":25}]}]})"));
}

// Three ways to end up without a usable address, all giving the same user-facing message: an IPv6
// address in the answer, an empty answer and no answer in time.
TEST_F(ModeConfigurationBuilderTest, AmneziaWgNeedsAnIpv4AddressWithinFiveSeconds) {
    const QString failed = QStringLiteral("SubscriptionException: Не удалось подготовить выбранный AmneziaWG. Повторите подключение.");
    const VpnMode mode = velmorMode().withTransport(QStringLiteral("amneziawg"));
    auto parser = std::make_shared<FunctionParser>([](const QString&) { return QString(); });
    // Wraps the list in an optional that has a value, so even an empty list is a final answer
    // here. Only std::nullopt hands the question to the system resolver.
    const auto answering = [&](QStringList addresses) {
        AddressLookup lookup = [addresses](QString) -> QCoro::Task<std::optional<QStringList>> { co_return addresses; };
        return ModeConfigurationBuilder(parser, lookup, &clock);
    };
    // The list does contain an IPv4 address, but behind an IPv6 one, and the preparation is still
    // refused.
    EXPECT_EQ(failureOf(test::startTask(answering({QStringLiteral("2001:db8::1"), QStringLiteral("198.51.100.7")})
                                            .prepareNativeModeConfiguration(mode))),
              failed);
    EXPECT_EQ(failureOf(test::startTask(answering({}).prepareNativeModeConfiguration(mode))), failed);

    // A lookup that stays pending, so only the builder's own time limit can end the preparation.
    Completer<std::optional<QStringList>> never;
    AddressLookup silent = [never](QString) -> QCoro::Task<std::optional<QStringList>> { co_return co_await never.future(); };
    auto late = test::startTask(ModeConfigurationBuilder(parser, silent, &clock).prepareNativeModeConfiguration(mode));
    // Pins the limit from both sides: at 4999 ms the task is still waiting, and one more
    // millisecond, 5000 in total, makes it fail.
    clock.advance(4999ms);
    EXPECT_FALSE(late.isReady());
    clock.advance(1ms);
    EXPECT_EQ(failureOf(late), failed);
    never.complete(QStringList{});  // lets the abandoned lookup end
    // Lets the work released by completing the lookup run while the objects of this test still
    // exist.
    test::FakeClock::drain();
    EXPECT_TRUE(parser->links.isEmpty()) << "the endpoint never goes through the parser";
}

TEST_F(ModeConfigurationBuilderTest, AmneziaWgFallsBackToTheSystemResolver) {
    // The origin and both links move to localhost together, so the mode still belongs to the
    // current service origin, and the name resolves without an outside DNS server.
    ServiceOrigin::setCurrent({QStringLiteral("localhost"), 443});
    const QString name = QStringLiteral("Dynamic");
    auto link = alternatives(name)[3].uri;
    link.replace(QStringLiteral("api.quilvpn.example"), QStringLiteral("localhost"));
    const VpnMode mode(QuilLogicalModes::dynamicId, name,
                       QString(wsLink(name)).replace(QStringLiteral("api.quilvpn.example"), QStringLiteral("localhost")), false,
                       std::nullopt, {{QStringLiteral("amneziawg"), link}});
    // std::nullopt means "no answer from me, ask the system", unlike an empty list, which the
    // previous test expects to fail.
    AddressLookup deferring = [](QString) -> QCoro::Task<std::optional<QStringList>> { co_return std::nullopt; };
    auto parser = std::make_shared<FunctionParser>([](const QString&) { return QString(); });
    // The only builder here made without the fake clock, so it runs on its default one while the
    // system resolver works in real time.
    const QString document = test::runTask(
        ModeConfigurationBuilder(parser, deferring).prepareNativeModeConfiguration(mode.withTransport(QStringLiteral("amneziawg"))));
    EXPECT_TRUE(document.contains(QStringLiteral(R"("peers":[{"address":"127.0.0.1","port":9447)"))) << document.toStdString();
}

// The transport chosen on the automatic mode reaches its candidates: ss2022 is set on the outer
// mode, and the leaf is a Shadowsocks one on port 9444. Both candidates give the same outbound
// once the tag is set aside, so only leaf 0 remains.
TEST_F(ModeConfigurationBuilderTest, AutomaticModeMergesCandidatesWithoutDuplicates) {
    // Two candidates on the same server, apart from their names (and so the core's tags).
    const VpnMode smart = velmorMode(QuilLogicalModes::smartId, QStringLiteral("Smart"));
    const VpnMode frankfurt = velmorMode(QuilLogicalModes::frankfurtVelmorId, QStringLiteral("Frankfurt"));
    const VpnMode automatic = velmorMode().withAutomaticCandidates({smart, frankfurt}).withTransport(QStringLiteral("ss2022"));
    const QString document = test::runTask(realBuilder().prepareNativeModeConfiguration(automatic));
    // The automatic group has its own prefix, so its tags differ from those of the same mode
    // prepared without candidates.
    const QString prefix = QStringLiteral("quil-automatic-e33010320711b8044c89928d");
    // The comparison is textual, so key order counts. The tag is expected at the end of the leaf
    // here, not in second place as in the single-mode document.
    EXPECT_EQ(document,
              QStringLiteral(R"({"outbounds":[{"type":"balancer","tag":")") + prefix + QStringLiteral(R"(","outbounds":[")") +
                  prefix + kHide +
                  QStringLiteral(R"(0"],"strategy":"lowest-delay","interrupt_exist_connections":false},)"
                                 R"({"type":"shadowsocks","server":"api.quilvpn.example","server_port":9444,)"
                                 R"("method":"2022-blake3-aes-256-gcm","password":")") +
                  kKey1 + QStringLiteral(R"(","tag":")") + prefix + kHide + QStringLiteral(R"(0"}]})"));
}

TEST_F(ModeConfigurationBuilderTest, AutomaticCandidateLimits) {
    // The static counter gives s1.example, s2.example and so on across calls, while the tag "x"
    // stays the same. Identical tags therefore don't make two candidates duplicates. Appending
    // link.left(0) adds nothing to the answer.
    auto parser = std::make_shared<FunctionParser>([](const QString& link) {
        // Every candidate is its own server, so nothing merges away.
        static int server = 0;
        return QStringLiteral(R"({"outbounds":[{"type":"vless","tag":"x","server":"s%1.example","server_port":443}]})")
            .arg(++server) + link.left(0);
    });
    const ModeConfigurationBuilder builder(parser, {}, &clock);
    // Has no alternatives, so it is prepared from its WebSocket link. The same object is repeated
    // to fill the list, and only the parser's answers tell the copies apart.
    const VpnMode candidate(QuilLogicalModes::smartId, QStringLiteral("Smart"), wsLink(QStringLiteral("Smart")), false);
    const VpnMode dynamic(QuilLogicalModes::dynamicId, QStringLiteral("Dynamic"), wsLink(QStringLiteral("Dynamic")), false);
    const auto documentFor = [&](std::size_t count) {
        return test::startTask(
            builder.prepareNativeModeConfiguration(dynamic.withAutomaticCandidates(std::vector<VpnMode>(count, candidate))));
    };
    const Json full = Json::parse(test::waitReady(documentFor(64)).toStdString());
    // 64 leaves plus the balancer make 65 outbounds. 64 candidates is the largest list accepted,
    // and the next line shows 65 being refused as a whole rather than cut short.
    EXPECT_EQ(full["outbounds"].size(), 65u);
    EXPECT_EQ(failureOf(documentFor(65)), QStringLiteral("FormatException: Invalid automatic candidates"));

    const auto answering = [&](QString answer) {
        auto fixed = std::make_shared<FunctionParser>([answer](const QString&) { return answer; });
        return failureOf(test::startTask(ModeConfigurationBuilder(fixed, {}, &clock)
                                             .prepareNativeModeConfiguration(dynamic.withAutomaticCandidates({candidate}))));
    };
    // A candidate's answer may hold outbounds but not a "route" section, even an empty one.
    EXPECT_EQ(answering(QStringLiteral(R"({"outbounds":[{"type":"vless","server":"a","server_port":1}],"route":{}})")),
              QStringLiteral("FormatException: Unexpected automatic candidate configuration"));
    // A "direct" outbound is refused outright, whereas the balancer in the next case is merely not
    // counted as a leaf. That leaves nothing to choose from, hence the different message.
    EXPECT_EQ(answering(QStringLiteral(R"({"outbounds":[{"type":"direct"}]})")),
              QStringLiteral("FormatException: Invalid automatic leaf type"));
    EXPECT_EQ(answering(QStringLiteral(R"({"outbounds":[{"type":"balancer","outbounds":[]}]})")),
              QStringLiteral("FormatException: No automatic candidates"));
}

// The owned transport answer the fake core gives, with one field changed by `edit`.
ncore::ParseResponse editedAnswer(const std::function<void(Json&)>& edit) {
    Json outbound = {{"type", "vless"},
                     {"tag", "Dynamic"},
                     {"server", "api.quilvpn.example"},
                     {"server_port", 443},
                     {"uuid", kUuid.toStdString()},
                     {"tls", {{"enabled", true}, {"server_name", "api.quilvpn.example"}, {"insecure", false}}},
                     {"transport", {{"type", "ws"}, {"path", "/ws"}}}};
    // Runs before serialising, so a case can change, add or retype a field. The response code is
    // left at its default, which the "unchanged" case relies on counting as success.
    edit(outbound);
    ncore::ParseResponse response;
    response.set_content(Json{{"outbounds", Json::array({outbound})}}.dump());
    return response;
}

// Starts from an answer that matches the link and breaks one field at a time. Two messages are
// possible: one for the server, port or a resolver added beside them, the other for the TLS,
// transport or UUID part. The "unchanged" case shows that a refusal comes from the edit and not
// from the base answer.
TEST_F(ModeConfigurationBuilderTest, AnAnswerThatDiffersFromTheLinkInOneFieldIsRefused) {
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        const char* expected;
    } cases[] = {
        {"unchanged", [](Json&) {}, "built"},
        {"port 8443", [](Json& o) { o["server_port"] = 8443; }, "Native transport changed the Velmor endpoint"},
        {"domain resolver", [](Json& o) { o["domain_resolver"] = "local"; }, "Native transport changed the Velmor endpoint"},
        {"insecure", [](Json& o) { o["tls"]["insecure"] = true; }, "Native parser changed the secure primary transport"},
        {"reality", [](Json& o) { o["tls"]["reality"] = {{"enabled", false}}; },
         "Native parser changed the secure primary transport"},
        {"path", [](Json& o) { o["transport"]["path"] = "/"; }, "Native parser changed the secure primary transport"},
        {"uuid", [](Json& o) { o["uuid"] = "other"; }, "Native parser changed the secure primary transport"},
    };
    for (const auto& c : cases) {
        // A new client for each case, so its script holds exactly the one reply that belongs to
        // that case.
        auto core = std::make_shared<test::FakeCoreClient>();
        core->parseScript.enqueueReply(editedAnswer(c.edit));
        const ModeConfigurationBuilder builder(std::make_shared<CoreClientModeParser>(core), {}, &clock);
        const QString result = failureOf(test::startTask(builder.prepareNativeModeConfiguration(velmorMode())));
        // The string_view makes this a comparison of text. Comparing two const char pointers would
        // compare addresses.
        EXPECT_EQ(result, c.expected == std::string_view("built") ? QStringLiteral("built")
                                                                  : QStringLiteral("FormatException: ") + QString::fromLatin1(c.expected))
            << c.name;
    }
}

TEST_F(ModeConfigurationBuilderTest, OwnedTransportAnswersAreCheckedByScheme) {
    const auto resultFor = [&](const QString& transport, std::function<void(Json&)> edit) {
        auto parser = std::make_shared<FunctionParser>([edit](const QString& link) {
            Json answer;
            if (link.startsWith(QStringLiteral("ss://"))) {
                answer = {{"type", "shadowsocks"}, {"server", "api.quilvpn.example"}, {"server_port", 9444},
                          {"method", "2022-blake3-aes-256-gcm"}, {"password", kKey1.toStdString()}};
            } else {
                answer = {{"type", "vless"}, {"server", "api.quilvpn.example"}, {"server_port", 9446},
                          {"uuid", kUuid.toStdString()},
                          {"tls", {{"enabled", true}, {"server_name", "api.quilvpn.example"}}},
                          {"transport", {{"type", "xhttp"}, {"path", "/vaziz-ingress"}, {"mode", "auto"}}}};
            }
            edit(answer);
            return compactJson(Json{{"outbounds", Json::array({answer})}});
        });
        return failureOf(test::startTask(
            ModeConfigurationBuilder(parser, {}, &clock).prepareNativeModeConfiguration(velmorMode().withTransport(transport))));
    };
    const QString ss = QStringLiteral("ss2022");
    const QString xhttp = QStringLiteral("vless-xhttp");
    EXPECT_EQ(resultFor(ss, [](Json&) {}), QStringLiteral("built"));
    // An extra key is refused as well as a changed one: the link asks for no plugin, so none may
    // appear.
    EXPECT_EQ(resultFor(ss, [](Json& o) { o["plugin"] = "obfs"; }),
              QStringLiteral("FormatException: Native parser changed SS2022 authentication"));
    EXPECT_EQ(resultFor(ss, [](Json& o) { o["method"] = "aes-256-gcm"; }),
              QStringLiteral("FormatException: Native parser changed SS2022 authentication"));
    EXPECT_EQ(resultFor(xhttp, [](Json&) {}), QStringLiteral("built"));
    // An empty host counts as no host, which matches a link without a host parameter. The next
    // case puts a real name there and is refused.
    EXPECT_EQ(resultFor(xhttp, [](Json& o) { o["transport"]["host"] = ""; }), QStringLiteral("built"));
    EXPECT_EQ(resultFor(xhttp, [](Json& o) { o["transport"]["host"] = "cdn.example"; }),
              QStringLiteral("FormatException: Native parser changed the secure primary transport"));
    // An empty "download" object is still refused, so the key itself is what counts and not its
    // content.
    EXPECT_EQ(resultFor(xhttp, [](Json& o) { o["transport"]["download"] = Json::object(); }),
              QStringLiteral("FormatException: Native parser changed the secure primary transport"));
    // The right port with the wrong JSON type: the string "9446" does not pass for the number
    // 9446.
    EXPECT_EQ(resultFor(xhttp, [](Json& o) { o["server_port"] = "9446"; }),
              QStringLiteral("FormatException: Native transport changed the Velmor endpoint"));
}

// The document starts directly with the vless outbound, tagged with the link's own name "Ext", so
// an external mode is not wrapped in a balancer. Its server is not the service's host and is
// accepted.
TEST_F(ModeConfigurationBuilderTest, ExternalModesAreCheckedAgainstTheRealCore) {
    const auto modes = parseExternalLinks({QStringLiteral("vless://") + kUuid +
                                           QStringLiteral("@h.example.net:443?type=ws&security=tls&path=%2Fws&host=cdn.example.net#Ext")});
    const QString document = test::runTask(realBuilder().prepareNativeModeConfiguration(modes.front()));
    EXPECT_TRUE(document.startsWith(QStringLiteral(R"({"outbounds":[{"type":"vless","tag":"Ext","server":"h.example.net")")))
        << document.toStdString();
}

// The three scripted replies are used up in order, one for each preparation below, so the order of
// the enqueue calls must match that of the expectations.
TEST_F(ModeConfigurationBuilderTest, PlainModeAnswerMustBeAnObjectAndCoreRefusalsPassThrough) {
    const VpnMode plain(QStringLiteral("7569a01cdad17b7319271475c2df005b9cfcd83b618e474b2d76376905f12e64"),
                        QStringLiteral("Smart"), wsLink(QStringLiteral("Smart")), false);
    auto core = std::make_shared<test::FakeCoreClient>();
    ncore::ParseResponse array;
    // Valid JSON, but an array, so it is the check for an object that fails and not the parsing.
    array.set_content("[1]");
    core->parseScript.enqueueReply(array);
    ncore::ParseResponse refused;
    refused.set_responsecode(ncommon::FAILED);
    // The content alone would pass as an object, so this refusal can only come from the response
    // code.
    refused.set_content("{}");
    // Carries a link on purpose: the expected error is a fixed text, so what the core says about a
    // link does not reach the user.
    refused.set_message("bad link vless://secret");
    core->parseScript.enqueueReply(refused);
    // Status 14 is UNAVAILABLE in gRPC. The error kind is kept, while the text "connection
    // refused" is replaced by a fixed one.
    core->parseScript.enqueueGrpcError(14, QStringLiteral("connection refused"));
    const ModeConfigurationBuilder builder(std::make_shared<CoreClientModeParser>(core), {}, &clock);

    EXPECT_EQ(failureOf(test::startTask(builder.prepareNativeModeConfiguration(plain))),
              QStringLiteral("FormatException: Invalid parsed mode"));
    EXPECT_EQ(failureOf(test::startTask(builder.prepareNativeModeConfiguration(plain))),
              QStringLiteral("FormatException: Mode preparation failed"));
    EXPECT_EQ(failureOf(test::startTask(builder.prepareNativeModeConfiguration(plain))),
              QStringLiteral("GrpcError: Failed to prepare VPN mode"));
    // Three preparations made exactly three calls, so neither the refusal nor the gRPC error led
    // to a retry.
    ASSERT_EQ(core->parseScript.callCount(), 3u);
    EXPECT_EQ(core->parseScript.lastCall().request.content(), wsLink(QStringLiteral("Smart")).toStdString());
    EXPECT_FALSE(core->parseScript.lastCall().request.debug());
    // The link is sent unaltered with debug off, and the call gets a deadline of 10 seconds.
    EXPECT_EQ(core->parseScript.lastCall().options.deadline, std::optional<Duration>(10s));
}

TEST_F(ModeConfigurationBuilderTest, CatalogueTakesOnlyTheDefaultTransportAndStopsAtTheFirstFailure) {
    const auto builder = realBuilder();
    // Direct is true here, unlike in the other plain modes, so the "direct" entry below is seen to
    // follow the mode.
    const VpnMode plain(QStringLiteral("7569a01cdad17b7319271475c2df005b9cfcd83b618e474b2d76376905f12e64"),
                        QStringLiteral("Smart"), wsLink(QStringLiteral("Smart")), true);
    const auto entries = test::runTask(builder.prepareNativeModes({plain, velmorMode()}));
    ASSERT_EQ(entries.size(), 2u);
    // Entries are ordered lists of pairs, so these checks fix the position of a key as well as its
    // value.
    EXPECT_EQ(entries[0].at(0), qMakePair(QStringLiteral("id"), plain.id()));
    EXPECT_EQ(entries[0].at(2), qMakePair(QStringLiteral("fingerprint"), plain.configurationFingerprint()));
    EXPECT_EQ(entries[0].at(3), qMakePair(QStringLiteral("direct"), QStringLiteral("true")));
    EXPECT_EQ(entries[1].at(4), qMakePair(QStringLiteral("origin"), QStringLiteral("owned")));
    EXPECT_EQ(entries[1].at(5).first, QStringLiteral("config"));
    // The catalogue's config has to be the same text as a separate preparation gives, so the two
    // paths can't drift apart.
    EXPECT_EQ(entries[1].at(5).second, test::runTask(builder.prepareNativeModeConfiguration(velmorMode())));

    // The first mode is the one that was built above, yet the call as a whole fails: a mode with a
    // selected alternative transport leaves no partial catalogue behind.
    auto failing = test::startTask(builder.prepareNativeModes({plain, velmorMode().withTransport(QStringLiteral("ss2022"))}));
    EXPECT_EQ(failureOf(failing),
              QStringLiteral("SubscriptionException: Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе."));
}

}  // namespace
}  // namespace quil
