/*
 * Checks which certificates let a mutual TLS connection through, by making a real hello call to a
 * test server for each setup. A setup bundles both sides' certificates with what each side trusts;
 * a test changes one part of it and compares the resulting status code, 0 for success or
 * unavailable for a refused handshake. The last test needs no server, since it covers the check of
 * the pinned text when the credentials are constructed.
 */
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"

#include "app/nimbrelcore/grpc/core_channel_factory.h"
#include "app/nimbrelcore/grpc/grpc_error.h"
#include "app/nimbrelcore/grpc/grpc_hello_client.h"
#include "tests/support/async_test_util.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_core_server.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::TestCertificate;
using test::TestCoreServer;

// Re-wraps a PEM body in lines of `width` characters with CRLF endings: the same certificate
// in a different text layout.
std::string rewrapped(const std::string& pem, std::size_t width) {
    std::string body;
    for (const auto& line :
         QString::fromStdString(pem).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Dropping the marker lines and joining the rest leaves the bare base64 text, ready to be
        // cut at another width.
        if (!line.startsWith(QLatin1String("-----"))) {
            body += line.toStdString();
        }
    }
    std::string out = "-----BEGIN CERTIFICATE-----\r\n";
    // The last piece may be shorter, as substr stops at the end: 150 characters at width 76 become
    // lines of 76 and 74.
    for (std::size_t i = 0; i < body.size(); i += width) {
        out += body.substr(i, width) + "\r\n";
    }
    return out + "-----END CERTIFICATE-----\r\n";
}

// Members are initialised in the order declared, so the trust texts below can copy from
// certificates that already exist. They are copies: a test that replaces the server certificate
// must set the pin again, or the old one stays pinned.
struct Handshake {
    TestCertificate server = TestCertificate::server();
    TestCertificate client = TestCertificate::client();
    // What the server accepts as the client, and what the app pins as the server.
    std::string serverTrusts = client.certificatePem;
    std::string appPins = server.certificatePem;
};

// Says hello over mutual TLS; the gRPC status code of the failure, or 0.
int helloCode(const Handshake& setup) {
    // The server is local to this function, so each call gets a new one that stays up until the
    // hello has ended.
    auto server = TestCoreServer::mutualTls(
        {setup.server.certificatePem, setup.server.keyPem, setup.serverTrusts});
    PinnedTlsCredentials credentials(setup.appPins, setup.client.certificatePem,
                                     setup.client.keyPem);
    GrpcHelloClient hello(CoreChannelFactory::mutualTls(server->port(), credentials));
    try {
        test::runTask(hello.hello(10s));
        return 0;
    } catch (const GrpcError& error) {
        return error.code();
    }
}

TEST(PinnedTlsCredentialsTest, PinnedServerWithoutAddressInItsCertificateIsAccepted) {
    EXPECT_EQ(helloCode(Handshake{}), 0);
}

TEST(PinnedTlsCredentialsTest, ServerCertificateNamingTheAddressVerifiesTheUsualWay) {
    Handshake setup;
    setup.server = TestCertificate::make({.ipAddress = "127.0.0.1"});
    // The certificate names the address dialled, so the ordinary host check can succeed without
    // the pin's exception for a missing address.
    setup.appPins = setup.server.certificatePem;
    EXPECT_EQ(helloCode(setup), 0);
}

TEST(PinnedTlsCredentialsTest, PinnedTextDifferingOnlyInLineBreaksIsAccepted) {
    Handshake setup;
    setup.appPins = rewrapped(setup.server.certificatePem, 76);
    // Guards the test itself: if rewrapping gave back identical text, the acceptance below would
    // prove nothing.
    ASSERT_NE(setup.appPins, setup.server.certificatePem);
    EXPECT_EQ(helloCode(setup), 0);
}

TEST(PinnedTlsCredentialsTest, ServerCertificateOtherThanThePinnedOneIsRefused) {
    Handshake setup;
    // Same name, same usage, same address: only the pin tells them apart.
    setup.server = TestCertificate::make({.ipAddress = "127.0.0.1"});
    setup.appPins = TestCertificate::make({.ipAddress = "127.0.0.1"}).certificatePem;
    EXPECT_EQ(helloCode(setup), GrpcError::kUnavailable);
}

TEST(PinnedTlsCredentialsTest, ExpiredPinnedServerCertificateIsRefused) {
    Handshake setup;
    // Valid from 48 hours ago until one hour ago. The pin still matches, so the dates alone cause
    // the refusal.
    setup.server = TestCertificate::make({.notBefore = -48h, .notAfter = -1h});
    setup.appPins = setup.server.certificatePem;
    EXPECT_EQ(helloCode(setup), GrpcError::kUnavailable);
}

TEST(PinnedTlsCredentialsTest, ClientCertificateTheServerDoesNotKnowIsRefused) {
    Handshake setup;
    // A second call makes a different client certificate, so the server trusts one the app does
    // not present. Here the server refuses, while the app's pin is correct.
    setup.serverTrusts = TestCertificate::client().certificatePem;
    EXPECT_EQ(helloCode(setup), GrpcError::kUnavailable);
}

TEST(PinnedTlsCredentialsTest, ServerCertificateTextIsCheckedBeforeUse) {
    const auto client = TestCertificate::client();
    const std::string pem = TestCertificate::server().certificatePem;
    // The length must not be below the certificate's own size, because the unsigned subtraction
    // would wrap to a huge count.
    auto padded = [&](std::size_t length) { return pem + std::string(length - pem.size(), '\n'); };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The cases mark the limits: 8192 characters pass and 8193 do not, and line breaks are allowed
    // after the certificate but not before it. The last case has correct markers, so only reading
    // the body can reject it.
    const Case cases[] = {
        {"a certificate", pem, true},
        {"exactly 8192 characters", padded(8192), true},
        {"8193 characters", padded(8193), false},
        {"leading whitespace", "\n" + pem, false},
        {"a key instead", client.keyPem, false},
        {"a broken body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(PinnedTlsCredentials(c.text, client.certificatePem, client.keyPem));
            continue;
        }
        try {
            PinnedTlsCredentials(c.text, client.certificatePem, client.keyPem);
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& error) {
            // Every refused text gives the same message, whatever the reason. An exception of
            // another type is not caught and fails the test.
            EXPECT_EQ(error.message(), QStringLiteral("Invalid server certificate"));
        }
    }
}

}  // namespace
}  // namespace quil
