/*
 * Pins how start-up settings are read from environment variables, what they are refused for, and
 * how the result steers URLs and HTTP clients. Variables come from a map instead of the real
 * environment, and authority files are written to a temporary directory. read() returns either
 * settings or an error text that starts with the variable's name. Settings take effect for the
 * process only after install(), so tests that look at current() install first, and TearDown
 * restores the defaults.
 */
#include "app/quil/data/service_settings.h"

#include "app/core/http/http_error.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/subscription_exchange.h"
#include "tests/support/async_test_util.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <map>

namespace quil {
namespace {

using test::ScriptedReply;
using test::TestOrigin;

class ServiceSettingsTest : public ::testing::Test {
protected:
    void TearDown() override { ServiceSettings::install({}); }

    // A name missing from the map reads as unset, while a name with an empty string reads as set
    // but empty; the code being tested sees the difference. The map is copied into the lambda.
    std::expected<ServiceSettings, QString> read(std::map<std::string, QString> variables) {
        return ServiceSettings::read([variables](const char* name) -> std::optional<QString> {
            const auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional(found->second);
        });
    }

    // The file is closed when the QFile goes out of scope, so its bytes are on disk before the
    // caller uses the path.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QTemporaryDir m_dir;
};

TEST_F(ServiceSettingsTest, UnsetOrEmptyVariablesKeepTheBuiltInSettings) {
    // The first map leaves the variables unset and the second sets them to empty text; both must
    // give the defaults.
    for (const auto& variables : {std::map<std::string, QString>{},
                                  std::map<std::string, QString>{{"QUIL_SERVICE_ORIGIN", QString()},
                                                                 {"QUIL_SERVICE_CA", QString()},
                                                                 {"QUIL_OUTSIDE_ORIGIN", QString()},
                                                                 {"QUIL_ROUTING_ORIGIN", QString()}}}) {
        const auto settings = read(variables);
        ASSERT_TRUE(settings) << settings.error().toStdString();
        EXPECT_EQ(settings->origin.host, ServiceOrigin{}.host);
        EXPECT_EQ(settings->origin.port, 443);
        EXPECT_TRUE(settings->caPem.isEmpty());
        EXPECT_FALSE(settings->outsideOrigin);
        EXPECT_FALSE(settings->routingOrigin);
    }
}

TEST_F(ServiceSettingsTest, OriginsCarryTheirHostAndPort) {
    // Host names are lower-cased, and a lone trailing slash, as in the outside origin, is
    // accepted.
    const auto settings = read({{"QUIL_SERVICE_ORIGIN", QStringLiteral("https://Stand-In.Quil.Test:8443")},
                                {"QUIL_OUTSIDE_ORIGIN", QStringLiteral("https://127.0.0.1:9443/")}});
    ASSERT_TRUE(settings) << settings.error().toStdString();
    EXPECT_EQ(settings->origin.host, "stand-in.quil.test");
    EXPECT_EQ(settings->origin.port, 8443);
    EXPECT_EQ(settings->outsideOrigin, (OutsideOrigin{QStringLiteral("127.0.0.1"), 9443}));
}

TEST_F(ServiceSettingsTest, TheRoutingHostIsTheServiceOriginUnlessItsVariableNamesOne) {
    // With no routing variable, routing URLs use the service origin, including its port 8443.
    const auto plain = read({{"QUIL_SERVICE_ORIGIN", QStringLiteral("https://service.test:8443")}});
    ASSERT_TRUE(plain) << plain.error().toStdString();
    EXPECT_EQ(plain->routingUrl(QStringLiteral("/access/users/ab")), "https://service.test:8443/access/users/ab");

    // The routing variable takes over from the service origin. Its host is lower-cased, and port
    // 443 is left out of the URL because it is the https default.
    const auto routed = read({{"QUIL_SERVICE_ORIGIN", QStringLiteral("https://service.test:8443")},
                              {"QUIL_ROUTING_ORIGIN", QStringLiteral("https://Routing.Test:443")}});
    ASSERT_TRUE(routed) << routed.error().toStdString();
    EXPECT_EQ(routed->routingUrl(QStringLiteral("/access/users/ab")), "https://routing.test/access/users/ab");
    ServiceSettings::install(*routed);
    EXPECT_EQ(ServiceSettings::current().routingUrl(QStringLiteral("/x")), "https://routing.test/x");
}

TEST_F(ServiceSettingsTest, AMalformedOriginIsRefusedNamingItsVariable) {
    struct Case {
        const char* text;
        const char* why;
    };
    // Port 0 is reported like a missing port, but 70000 is above the highest port, 65535, so the
    // text fails as a URL before its port is considered.
    const Case cases[] = {
        {"http://service.test:8443", "not an https URL"},
        {"service.test:8443", "not an https URL"},
        {"https://service.test", "the port is required"},
        {"https://service.test:0", "the port is required"},
        {"https://service.test:70000", "not an https URL"},
        {"https://user@service.test:8443", "only a host and a port"},
        {"https://service.test:8443/api", "only a host and a port"},
        {"https://service.test:8443?x=1", "only a host and a port"},
        {"https://[::1]:8443", "a name or an IPv4 address"},
        {"https://under_score.test:8443", "a name or an IPv4 address"},
    };
    // Ten texts for three variables make 30 reads, each with one variable set, so the name in the
    // error can only come from that variable.
    for (const char* variable : {"QUIL_SERVICE_ORIGIN", "QUIL_OUTSIDE_ORIGIN", "QUIL_ROUTING_ORIGIN"}) {
        for (const auto& [text, why] : cases) {
            const auto settings = read({{variable, QString::fromLatin1(text)}});
            // Stops the test here, because error() may not be called on a result that holds
            // settings.
            ASSERT_FALSE(settings) << variable << " " << text;
            EXPECT_TRUE(settings.error().startsWith(QString::fromLatin1(variable))) << settings.error().toStdString();
            EXPECT_TRUE(settings.error().contains(QString::fromLatin1(why))) << text << ": " << settings.error().toStdString();
        }
    }
}

TEST_F(ServiceSettingsTest, TheAuthorityFileMustHoldCertificateAuthorities) {
    test::TestCertificates certificates;
    const auto good = read({{"QUIL_SERVICE_CA", writeFile(QStringLiteral("ca.pem"), certificates.caPem())}});
    ASSERT_TRUE(good) << good.error().toStdString();
    // The PEM text is kept byte for byte as it was in the file.
    EXPECT_EQ(good->caPem, certificates.caPem());

    // One leaf certificate is enough to refuse a file, even next to a valid authority. The huge
    // file starts with a valid authority and goes over the limit through its newlines: the limit
    // itself plus the length of the certificate. The last entry is a directory.
    const QString refused[] = {
        m_dir.filePath(QStringLiteral("missing.pem")),
        writeFile(QStringLiteral("empty.pem"), {}),
        writeFile(QStringLiteral("text.pem"), "not a certificate\n"),
        writeFile(QStringLiteral("leaf.pem"), certificates.leafPem()),
        writeFile(QStringLiteral("mixed.pem"), certificates.caPem() + certificates.leafPem()),
        writeFile(QStringLiteral("huge.pem"), certificates.caPem() + QByteArray(ServiceSettings::kMostCaBytes, '\n')),
        m_dir.path(),
    };
    for (const auto& path : refused) {
        const auto settings = read({{"QUIL_SERVICE_CA", path}});
        ASSERT_FALSE(settings) << path.toStdString();
        EXPECT_TRUE(settings.error().startsWith(QStringLiteral("QUIL_SERVICE_CA"))) << settings.error().toStdString();
    }
}

TEST_F(ServiceSettingsTest, TheServiceClientsReachAnOriginOfTheAuthorityThatPlainClientsRefuse) {
    // This origin's certificate comes from an authority made for the test, so a client has to be
    // given that authority to connect.
    TestOrigin origin(TestOrigin::Transport::tls);
    origin.script("/api/access/v1/ping", ScriptedReply::ok("pong"));
    const auto settings = read({{"QUIL_SERVICE_ORIGIN", origin.urlWithHost(QStringLiteral("localhost"), {})},
                                {"QUIL_SERVICE_CA", writeFile(QStringLiteral("ca.pem"), origin.caPem())}});
    ASSERT_TRUE(settings) << settings.error().toStdString();
    ServiceSettings::install(*settings);
    // Installing the settings also moves ServiceOrigin::current(), so code that reads only the
    // origin follows along.
    EXPECT_EQ(ServiceOrigin::current().host, "localhost");
    EXPECT_EQ(ServiceOrigin::current().port, origin.port());

    HttpRequest request;
    request.url = origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/api/access/v1/ping"));
    Container container;
    // Both ways of getting a client factory, from the settings and from the provider, must carry
    // the installed authority.
    for (const auto& factory : {ServiceSettings::current().clients(), container.read(serviceClientsProvider)}) {
        auto client = factory.make();
        EXPECT_EQ(test::runTask(client->send(request)).body, "pong");
    }
    // The default clients are not given the test authority, so the same request that just
    // succeeded fails in the TLS handshake.
    auto plain = SubscriptionExchange::defaultClients()();
    EXPECT_THROW(test::runTask(plain->send(request)), HandshakeException);
}

TEST_F(ServiceSettingsTest, AnOutsideOriginServesEveryOutsideHost) {
    ServiceSettings settings;
    const QString publicUrl = QStringLiteral("http://www.example.com/generate_204?x=1");
    // Without an outside origin, the URL comes back unchanged.
    EXPECT_EQ(settings.outsideUrl(publicUrl), publicUrl);
    settings.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443};
    // Scheme, host and port are all replaced, so even an http URL becomes https, while the path
    // and query stay.
    EXPECT_EQ(settings.outsideUrl(publicUrl), "https://127.0.0.1:9443/generate_204?x=1");
    EXPECT_EQ(settings.outsideUrl(QStringLiteral("https://api.example.org/v1/models")),
              "https://127.0.0.1:9443/v1/models");
}

}  // namespace
}  // namespace quil
