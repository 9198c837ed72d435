/*
 * Exercises the server certificate decision directly, without a connection, by passing in the
 * target, the presented certificate and the current time. Because the time is an argument, the
 * tests read the validity dates out of freshly made certificates and probe the moments around
 * them. They cover both ways to be accepted, the usual host check and the pin fallback for the
 * loopback address, as well as host parsing and an unreadable pin.
 */
#include "app/nimbrelcore/grpc/server_certificate_rule.h"

#include "app/core/error/app_error.h"
#include "tests/support/test_certificate.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::TestCertificate;

// The certificate's start (or end) of validity, to the second.
WallTime validity(const std::string& pem, bool end = false) {
    // The buffer reads the string's memory without copying it, so the text must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    std::tm tm{};
    // The date pointer belongs to the certificate, so it is converted before the certificate is
    // freed.
    ASN1_TIME_to_tm(end ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert), &tm);
    X509_free(cert);
    BIO_free(bio);
    // Certificate times are in UTC, hence timegm; mktime would read the fields as local time and
    // shift the result by the zone's offset.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string withCrLf(const std::string& pem) {
    return QString::fromStdString(pem)
        .replace(QLatin1Char('\n'), QLatin1String("\r\n"))
        .toStdString();
}

TEST(ServerCertificateRuleTest, DecidesByHostPinAndValidity) {
    // No address in the certificate: the usual check fails on the host, the pin decides.
    const auto pinned = TestCertificate::server();
    // Made the same way as the pinned one but a separate certificate, so only its content can tell
    // them apart.
    const auto other = TestCertificate::server();
    const auto start = validity(pinned.certificatePem);
    const auto end = validity(pinned.certificatePem, true);
    const ServerCertificateRule rule(pinned.certificatePem);
    struct Case {
        const char* name;
        std::string target;
        std::string presented;
        WallTime now;
        bool accepted;
    };
    std::string oneCharOff = pinned.certificatePem;
    // The first marker line takes 28 characters with its line break, so index 40 lies in the
    // base64 body. Choosing between two letters guarantees a real change whatever stood there.
    oneCharOff[40] = oneCharOff[40] == 'A' ? 'B' : 'A';
    // Both ends of the validity are exclusive: the exact start and end are refused, while one
    // second inside either is accepted. The host is compared as text, so localhost does not count
    // as 127.0.0.1.
    const Case cases[] = {
        {"the pinned certificate", "127.0.0.1:4000", pinned.certificatePem, start + 1h, true},
        {"without a port", "127.0.0.1", pinned.certificatePem, start + 1h, true},
        {"one character different", "127.0.0.1:4000", oneCharOff, start + 1h, false},
        {"another certificate", "127.0.0.1:4000", other.certificatePem, start + 1h, false},
        {"another host", "localhost:4000", pinned.certificatePem, start + 1h, false},
        {"at the very start of validity", "127.0.0.1:4000", pinned.certificatePem, start, false},
        {"a second after the start", "127.0.0.1:4000", pinned.certificatePem, start + 1s, true},
        {"before validity", "127.0.0.1:4000", pinned.certificatePem, start - 1h, false},
        {"after validity", "127.0.0.1:4000", pinned.certificatePem, start + 48h, false},
        {"a second before the end", "127.0.0.1:4000", pinned.certificatePem, end - 1s, true},
        {"at the very end of validity", "127.0.0.1:4000", pinned.certificatePem, end, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rule.accepts(c.target, c.presented, c.presented, c.now), c.accepted);
    }

    // The helper's text of the pin may lay the lines out differently from the handshake's.
    const ServerCertificateRule relaid(withCrLf(pinned.certificatePem));
    EXPECT_TRUE(relaid.accepts("127.0.0.1:4000", pinned.certificatePem, {}, start + 1h));
    // The second check shows that ignoring line breaks does not loosen the comparison of the
    // content itself.
    EXPECT_FALSE(relaid.accepts("127.0.0.1:4000", other.certificatePem, {}, start + 1h));
}

TEST(ServerCertificateRuleTest, UsualCheckAcceptsACertificateNamingTheHost) {
    const auto named = TestCertificate::make({.ipAddress = "127.0.0.2"});
    const auto start = validity(named.certificatePem);
    const ServerCertificateRule rule(named.certificatePem);
    // Not the loopback address the pin fallback asks for: only the usual check can pass it.
    EXPECT_TRUE(
        rule.accepts("127.0.0.2:4000", named.certificatePem, named.certificatePem, start + 1h));
    // The presented certificate equals the pin, yet it is refused: it does not name this host, and
    // the host is not the loopback address of the fallback.
    EXPECT_FALSE(
        rule.accepts("127.0.0.3:4000", named.certificatePem, named.certificatePem, start + 1h));
    // The host matches here, so this refusal shows that the usual check respects the validity
    // dates too.
    EXPECT_FALSE(
        rule.accepts("127.0.0.2:4000", named.certificatePem, named.certificatePem, start + 48h));
}

TEST(ServerCertificateRuleTest, HostOfTarget) {
    EXPECT_EQ(ServerCertificateRule::hostOf("127.0.0.1:5000"), "127.0.0.1");
    EXPECT_EQ(ServerCertificateRule::hostOf("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ServerCertificateRule::hostOf("[::1]:5000"), "::1");
    // A bare IPv6 address has to come back whole. Cutting at the last colon, as for a port, would
    // leave just ":".
    EXPECT_EQ(ServerCertificateRule::hostOf("::1"), "::1");
}

// The error comes from the constructor, so a rule whose pin cannot be read never exists to be
// asked.
TEST(ServerCertificateRuleTest, UnreadablePinIsAFormatError) {
    EXPECT_THROW(
        ServerCertificateRule("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        FormatException);
}

}  // namespace
}  // namespace quil
