/*
 * Checks that checkExternalConfiguration compares a server link with the JSON outbound written for
 * it, returning the answer in compact form when the two agree and throwing a FormatException that
 * names the differing part when they do not. Each link constant is paired with a builder function
 * for its faithful outbound. The tests pass these pairs in unchanged, or with one edit made on a
 * fresh copy. failureOf folds both endings into a single string, so the table can state either an
 * error message or "accepted" for a row.
 */
#include "app/quil/data/external_configuration_check.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/content_id.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// The link constants below are built from this value and kPbk while globals are initialised.
// Within one file that happens in order of definition, so both must stay above them.
const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// 43 characters, the length of 32 bytes in base64url without padding.
const QString kPbk = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");

// An answer the way the core writes one outbound.
QString answerOf(const Json& outbound) {
    // The outbound is the only element of the only top-level key. An answer with a second
    // top-level key has to be built by hand, as the first table row does.
    return compactJson(Json{{"outbounds", Json::array({outbound})}});
}

// Faithful counterpart of kVlessWs: sni becomes server_name, fp becomes the utls fingerprint, host
// becomes the Host header, and the path %2Fws is decoded to /ws. A change here needs the same
// change in the link, or rows that expect one particular error start failing on another field.
Json vlessWs() {
    return {{"type", "vless"},
            {"tag", "N"},
            {"server", "h.example.net"},
            {"server_port", 443},
            {"uuid", kUuid.toStdString()},
            {"tls", {{"enabled", true}, {"server_name", "s.example.net"}, {"insecure", false},
                     {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}},
            {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example.net"}}}}}};
}
// Carries every optional part the WebSocket rows alter (sni, fp, path, host), so each of those
// edits contradicts something the link states.
const QString kVlessWs = QStringLiteral("vless://") + kUuid +
                         QStringLiteral("@h.example.net:443?type=ws&security=tls&sni=s.example.net&fp=chrome&path=%2Fws"
                                        "&host=cdn.example.net#N");

// Has neither a transport nor a tag, and is still accepted for kReality: a link without type means
// plain TCP, and the tag is not required to repeat the link's name.
Json reality() {
    return {{"type", "vless"},
            {"server", "r.example.net"},
            {"server_port", 443},
            {"uuid", kUuid.toStdString()},
            {"flow", "xtls-rprx-vision"},
            {"tls", {{"enabled", true}, {"server_name", "r.example.net"},
                     {"reality", {{"enabled", true}, {"public_key", kPbk.toStdString()}}}}}};
}
// There is no sni, so the matching outbound uses the host r.example.net as server_name. There is
// no fp either, which the "no fp, any utls" row depends on.
const QString kReality = QStringLiteral("vless://") + kUuid + QStringLiteral("@r.example.net:443?security=reality&pbk=") +
                         kPbk + QStringLiteral("&flow=xtls-rprx-vision#R");

// The password is in decoded form: the link writes p%40ss and the outbound must hold p@ss. The
// "hy2 password" row puts the encoded form back and is refused.
Json hysteria2() {
    return {{"type", "hysteria2"},
            {"server", "h.example.net"},
            {"server_port", 443},
            {"password", "p@ss"},
            {"obfs", {{"type", "salamander"}, {"password", "ob"}}},
            {"tls", {{"enabled", true}, {"server_name", "h.example.net"}}}};
}
const QString kHysteria2 = QStringLiteral("hysteria2://p%40ss@h.example.net:443?obfs=salamander&obfs-password=ob#H");

// Method and password are the two halves of the link's decoded user part, split at the colon.
Json shadowsocks() {
    return {{"type", "shadowsocks"}, {"server", "s.example.net"}, {"server_port", 8388},
            {"method", "aes-256-gcm"}, {"password", "secret"}};
}
// base64url of "aes-256-gcm:secret", as the external rules write it.
const QString kShadowsocks = QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@s.example.net:8388#S");

// Only FormatException becomes a result. An exception of another type escapes and fails the test
// instead of passing for a refusal.
QString failureOf(const QString& link, const Json& outbound) {
    try {
        checkExternalConfiguration(link, answerOf(outbound));
    } catch (const FormatException& error) {
        return error.message();
    }
    return QStringLiteral("accepted");
}

class ExternalConfigurationCheckTest : public ::testing::Test {
protected:
    // The current origin is set through a static call and outlives a single test, so each test
    // begins from the default value.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
};

// Besides acceptance, this pins the returned text: it must equal the compact answer byte for byte,
// with the keys in their original order.
TEST_F(ExternalConfigurationCheckTest, FaithfulAnswersPassAndComeBackCompact) {
    EXPECT_EQ(checkExternalConfiguration(kVlessWs, answerOf(vlessWs())), answerOf(vlessWs()));
    // The same answer with blanks around its tokens. The result must match answerOf, which has
    // none, so the input is written anew and not handed back as it came.
    const QString spaced = QStringLiteral("{ \"outbounds\" : [ ") + compactJson(reality()) + QStringLiteral(" ] }");
    EXPECT_EQ(checkExternalConfiguration(kReality, spaced), answerOf(reality()));
    EXPECT_EQ(failureOf(kHysteria2, hysteria2()), QStringLiteral("accepted"));
    EXPECT_EQ(failureOf(kShadowsocks, shadowsocks()), QStringLiteral("accepted"));
}

struct Case {
    const char* name;
    QString link;
    // Null marks the one row whose answer has an extra top-level key and so cannot come from
    // answerOf.
    std::function<Json()> outbound;
    // The full error message, or "accepted" when the check must pass.
    const char* expected;
};

// Returns a builder that calls base anew on each run and edits only that copy, so no row sees
// another row's change.
template <typename Edit>
std::function<Json()> edited(Json (*base)(), Edit edit) {
    return [base, edit]() {
        Json value = base();
        edit(value);
        return value;
    };
}

// Each refused row departs from an accepted pair in one respect, so the message shows which rule
// caught it. The order of the checks matters too: an edit that broke an earlier rule would yield
// that rule's message.
TEST_F(ExternalConfigurationCheckTest, EachChangedFieldIsNamed) {
    // vlessNone and vlessNoSecurity differ only in security=none. Leaving the parameter out is not
    // the same as none: the rows below show that such a link still demands TLS.
    const QString vlessNone = QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example.net:443?type=ws&security=none#N");
    const QString vlessNoSecurity = QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example.net:443?type=ws#N");
    const QString grpc = QStringLiteral("vless://") + kUuid +
                         QStringLiteral("@h.example.net:443?type=grpc&security=tls&serviceName=svc#N");
    const QString xhttp = QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example.net:443?type=xhttp&security=tls#N");
    // Matches a ws link without a path by using "/", and leaves out tls altogether. It is accepted
    // as it stands for security=none.
    const auto plainWs = [] {
        return Json{{"type", "vless"}, {"server", "h.example.net"}, {"server_port", 443}, {"uuid", kUuid.toStdString()},
                    {"transport", {{"type", "ws"}, {"path", "/"}}}};
    };
    // The links this is used with carry no sni, so the host itself is the server name that must be
    // accepted.
    const auto tlsOn = [](Json& o) { o["tls"] = {{"enabled", true}, {"server_name", "h.example.net"}}; };
    // Some pairs of rows mark where a rule ends. An empty Reality short_id counts as absent, but
    // "ab" is refused because the link has no sid. A Host header may be a string or a list of one,
    // but not a list of two. A missing utls block is an error only when the link gives fp. For
    // some keys mere presence is enough: an empty tls object on Shadowsocks, a null transport on
    // Hysteria2 and a disabled reality block on a TLS link are all refused.
    const Case cases[] = {
        {"second top-level key", kVlessWs, nullptr, "Unexpected external native configuration"},
        {"port as text", kVlessWs, edited(vlessWs, [](Json& o) { o["server_port"] = "443"; }),
         "Native parser changed external endpoint"},
        {"detour", kVlessWs, edited(vlessWs, [](Json& o) { o["detour"] = "x"; }), "Native parser changed external endpoint"},
        {"ss tls block", kShadowsocks, edited(shadowsocks, [](Json& o) { o["tls"] = Json::object(); }),
         "Native parser changed external Shadowsocks authentication"},
        {"ss plugin", kShadowsocks, edited(shadowsocks, [](Json& o) { o["plugin"] = "obfs"; }),
         "Native parser changed external endpoint"},
        {"other uuid", kVlessWs, edited(vlessWs, [](Json& o) { o["uuid"] = "x"; }),
         "Native parser changed external VLESS authentication"},
        {"flow dropped", kReality, edited(reality, [](Json& o) { o.erase("flow"); }),
         "Native parser changed external VLESS authentication"},
        {"hy2 password", kHysteria2, edited(hysteria2, [](Json& o) { o["password"] = "p%40ss"; }),
         "Native parser changed external authentication"},
        {"security none passes without tls", vlessNone, plainWs, "accepted"},
        {"security none passes with disabled tls", vlessNone,
         [&] { Json o = plainWs(); o["tls"] = {{"enabled", false}}; return o; }, "accepted"},
        {"security none with tls on", vlessNone, [&] { Json o = plainWs(); tlsOn(o); return o; },
         "Native parser changed external transport security"},
        {"absent security needs tls", vlessNoSecurity, plainWs, "Native parser changed external TLS"},
        {"absent security with tls", vlessNoSecurity, [&] { Json o = plainWs(); tlsOn(o); return o; }, "accepted"},
        {"insecure", kVlessWs, edited(vlessWs, [](Json& o) { o["tls"]["insecure"] = true; }),
         "Native parser changed external TLS"},
        {"reality short id invented", kReality,
         edited(reality, [](Json& o) { o["tls"]["reality"]["short_id"] = "ab"; }),
         "Native parser changed external Reality authentication"},
        {"reality empty short id", kReality, edited(reality, [](Json& o) { o["tls"]["reality"]["short_id"] = ""; }),
         "accepted"},
        {"reality on a tls link", kVlessWs,
         edited(vlessWs, [](Json& o) { o["tls"]["reality"] = {{"enabled", false}}; }),
         "Native parser changed external TLS transport"},
        {"fingerprint dropped", kVlessWs, edited(vlessWs, [](Json& o) { o["tls"].erase("utls"); }),
         "Native parser changed external TLS fingerprint"},
        {"no fp, any utls", kReality,
         edited(reality, [](Json& o) { o["tls"]["utls"] = {{"enabled", false}}; }), "accepted"},
        {"obfs password", kHysteria2, edited(hysteria2, [](Json& o) { o["obfs"]["password"] = "x"; }),
         "Native parser changed external Hysteria2 obfuscation"},
        {"obfs invented", QStringLiteral("hysteria2://p%40ss@h.example.net:443#H"),
         edited(hysteria2, [](Json&) {}), "Unexpected external Hysteria2 obfuscation"},
        {"hy2 transport", kHysteria2, edited(hysteria2, [](Json& o) { o["transport"] = nullptr; }),
         "Unexpected external Hysteria2 transport"},
        {"ws path", kVlessWs, edited(vlessWs, [](Json& o) { o["transport"]["path"] = "/"; }),
         "Native parser changed external WebSocket transport"},
        {"ws host as one-element array", kVlessWs,
         edited(vlessWs, [](Json& o) { o["transport"]["headers"]["Host"] = Json::array({"cdn.example.net"}); }),
         "accepted"},
        {"ws host as two-element array", kVlessWs,
         edited(vlessWs,
                [](Json& o) { o["transport"]["headers"]["Host"] = Json::array({"cdn.example.net", "x.example"}); }),
         "Native parser changed external WebSocket host"},
        {"grpc service", grpc,
         [] {
             // The TLS part agrees with the link, so the check gets as far as the transport, where
             // the service name svc from the link is absent.
             return Json{{"type", "vless"}, {"server", "h.example.net"}, {"server_port", 443},
                         {"uuid", kUuid.toStdString()}, {"tls", {{"enabled", true}, {"server_name", "h.example.net"}}},
                         {"transport", {{"type", "grpc"}}}};
         },
         "Native parser changed external gRPC transport"},
        {"xhttp download", xhttp,
         [] {
             // An empty download object is already refused. The link has no counterpart for it, so
             // its presence alone decides.
             return Json{{"type", "vless"}, {"server", "h.example.net"}, {"server_port", 443},
                         {"uuid", kUuid.toStdString()}, {"tls", {{"enabled", true}, {"server_name", "h.example.net"}}},
                         {"transport", {{"type", "xhttp"}, {"host", ""}, {"download", Json::object()}}}};
         },
         "Unexpected external download endpoint"},
        {"tcp becomes ws", kReality,
         edited(reality, [](Json& o) { o["transport"] = {{"type", "ws"}}; }),
         "Native parser changed external TCP transport"},
    };
    for (const auto& c : cases) {
        QString result;
        if (c.outbound) {
            result = failureOf(c.link, c.outbound());
        } else {
            // The outbound is the faithful one, so the added route key is the only possible cause
            // of the refusal.
            try {
                checkExternalConfiguration(c.link, compactJson(Json{{"outbounds", Json::array({vlessWs()})},
                                                                    {"route", Json::object()}}));
                result = QStringLiteral("accepted");
            } catch (const FormatException& error) {
                result = error.message();
            }
        }
        // The row name is printed on a mismatch, since the loop gives every row the same source
        // line.
        EXPECT_EQ(result, QString::fromLatin1(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace quil
