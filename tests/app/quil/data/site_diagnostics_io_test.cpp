/*
 * Checks the network side of the site check, from single decisions up to whole runs. The first
 * tests cover pure functions: which addresses are refused, how socket error numbers map to kinds,
 * which candidates are tried and how reply headers are read. The session tests then drive resolve,
 * connect, secure and requestRoot, which must be called in that order, and cancel, which may come
 * at any point. The last group runs the engine over the same transport against local TLS servers
 * and compares a one-line summary of the stages. A test route supplies the DNS answer, and a fake
 * clock drives the timeouts.
 */
#include "app/quil/data/site_diagnostics_io.h"

#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/qt_printers.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace quil {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of the address type and not in the unnamed one below.
inline void PrintTo(const SiteDiagnosticAddress& address, std::ostream* out) {
    *out << address.bytes.toHex().toStdString() << ':' << address.port;
}

namespace {

using namespace std::chrono_literals;
using Error = SiteDiagnosticErrorKind;
using test::RawTlsServer;

// The test route, the certificates and the expected request share this name; a different name in
// one of them would break the handshake or the route.
const QString kHost = QStringLiteral("site.quilvpn-test.net");

QByteArray addressBytes(const char* text) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text, bytes) == 1) {
        return QByteArray(reinterpret_cast<const char*>(bytes), 4);
    }
    if (::inet_pton(AF_INET6, text, bytes) == 1) {
        return QByteArray(reinterpret_cast<const char*>(bytes), 16);
    }
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

SiteDiagnosticAddress at(const char* text, int port = 443) {
    return {addressBytes(text), static_cast<quint16>(port)};
}

SiteDiagnosticAddress loopback(int port) {
    return at("127.0.0.1", port);
}

std::string kind(Error error) {
    return siteErrorKindName(error).toStdString();
}

// The kind a session operation failed with, or "ok".
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
    // Only a SiteDiagnosticFailure is turned into text. Any other exception passes through and
    // fails the test, so a wrong exception type cannot look like an expected kind.
    try {
        test::runTask(std::move(task));
        return "ok";
    } catch (const SiteDiagnosticFailure& failure) {
        return failure.kind().toStdString();
    }
}

// --- address restriction, socket errors, candidates -------------------------------------------

TEST(SiteDiagnosticAddressRestrictionTest, JudgesEachRangeAtItsEdges) {
    // Allowed addresses and both kinds of refusal share one text column, so a row that is refused
    // for the wrong reason fails as well.
    const std::string allowed = "allowed";
    const std::string local = kind(Error::unsupportedAddress);
    const std::string proxy = kind(Error::proxyAddressUnverifiable);
    const struct {
        const char* address;
        std::string expected;
    } cases[] = {
        {"198.18.0.0", proxy},
        {"198.19.255.255", proxy},
        {"198.17.255.255", allowed},
        {"198.20.0.0", allowed},
        {"0.0.0.0", local},
        {"0.255.255.255", local},
        {"1.0.0.0", allowed},
        {"9.255.255.255", allowed},
        {"10.0.0.0", local},
        {"10.255.255.255", local},
        {"11.0.0.0", allowed},
        {"126.255.255.255", allowed},
        {"127.0.0.1", local},
        {"127.255.255.255", local},
        {"128.0.0.0", allowed},
        {"223.255.255.255", allowed},
        {"224.0.0.0", local},
        {"255.255.255.255", local},
        {"100.63.255.255", allowed},
        {"100.64.0.0", local},
        {"100.127.255.255", local},
        {"100.128.0.0", allowed},
        {"169.253.255.255", allowed},
        {"169.254.0.0", local},
        {"169.254.255.255", local},
        {"169.255.0.0", allowed},
        {"172.15.255.255", allowed},
        {"172.16.0.0", local},
        {"172.31.255.255", local},
        {"172.32.0.0", allowed},
        {"192.167.255.255", allowed},
        {"192.168.0.0", local},
        {"192.168.255.255", local},
        {"192.169.0.0", allowed},
        {"191.255.255.255", allowed},
        {"192.0.0.0", local},
        {"192.0.0.255", local},
        {"192.0.1.0", allowed},
        {"192.0.2.0", local},
        {"192.0.2.255", local},
        {"192.0.3.0", allowed},
        {"192.88.98.255", allowed},
        {"192.88.99.0", local},
        {"192.88.99.255", local},
        {"192.88.100.0", allowed},
        {"198.51.99.255", allowed},
        {"198.51.100.0", local},
        {"198.51.100.255", local},
        {"198.51.101.0", allowed},
        {"203.0.112.255", allowed},
        {"203.0.113.0", local},
        {"203.0.113.255", local},
        {"203.0.114.0", allowed},
        {"8.8.8.8", allowed},
        // IPv4-mapped addresses go through the IPv4 rows.
        {"::ffff:198.18.0.1", proxy},
        {"::ffff:10.0.0.1", local},
        {"::ffff:127.0.0.1", local},
        {"::ffff:8.8.8.8", allowed},
        {"::", local},
        {"::1", local},
        {"::8.8.8.8", local},
        {"fe80::1", local},
        {"fc00::1", local},
        {"ff02::1", local},
        {"64:ff9b::8.8.8.8", local},
        {"64:ff9b:1::1", local},
        {"1fff:ffff::1", local},
        {"2001::1", local},
        {"2001:1ff:ffff::1", local},
        {"2001:200::1", allowed},
        {"2001:db8::1", local},
        {"2001:db9::1", allowed},
        {"2002::1", local},
        {"2003::1", allowed},
        {"2a00::1", allowed},
        {"3ffe::1", allowed},
        {"3fff::1", local},
        {"3fff:fff::1", local},
        {"3fff:1000::1", allowed},
        {"4000::1", local},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        // An empty optional means the address may be used; a value is the reason for refusing it.
        const auto refused = siteDiagnosticAddressRestriction(addressBytes(row.address));
        EXPECT_EQ(refused ? kind(*refused) : allowed, row.expected);
    }
    for (const qsizetype length : {0, 3, 5, 15, 17}) {
        EXPECT_EQ(siteDiagnosticAddressRestriction(QByteArray(length, '\x08')),
                  Error::unsupportedAddress)
            << length;
    }
}

// One condition has a number in each set: 61, 111 and 10061 all mean a refused connection. All
// three sets are recognised at once, whatever platform the test runs on. A number outside them,
// such as 110, and an absent number give the fallback the caller passed.
TEST(SiteDiagnosticSocketFailureTest, RecognisesTheThreeNumberingsAndFallsBackOtherwise) {
    const struct {
        std::optional<long> number;
        Error expected;
    } cases[] = {
        {50, Error::networkUnavailable},
        {51, Error::networkUnavailable},
        {100, Error::networkUnavailable},
        {101, Error::networkUnavailable},
        {10050, Error::networkUnavailable},
        {10051, Error::networkUnavailable},
        {61, Error::connectionRefused},
        {111, Error::connectionRefused},
        {10061, Error::connectionRefused},
        {65, Error::destinationUnreachable},
        {113, Error::destinationUnreachable},
        {10065, Error::destinationUnreachable},
        {110, Error::tlsVerificationOrHandshakeFailed},
        {0, Error::tlsVerificationOrHandshakeFailed},
        {std::nullopt, Error::tlsVerificationOrHandshakeFailed},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(socketFailure(row.number, Error::tlsVerificationOrHandshakeFailed), row.expected)
            << row.number.value_or(-1);
    }
    // A second fallback value shows that the result really comes from the argument and is not a
    // fixed kind.
    EXPECT_EQ(socketFailure(104, Error::httpFailed), Error::httpFailed);
}

// The family of the first address leads and the two then alternate, each in its own order. From d,
// a, e, f, b the IPv4 address d comes first, then a, e and b, and f falls to the limit of four.
// When one family runs out the other fills the remaining places, as in a, d, b, c.
TEST(SiteDiagnosticCandidatesTest, InterleavesFamiliesAndTakesAtMostFour) {
    const auto a = at("2a00::a");
    const auto b = at("2a00::b");
    const auto c = at("2a00::c");
    const auto d = at("8.8.8.4");
    const auto e = at("8.8.8.5");
    const auto f = at("8.8.8.6");
    const struct {
        const char* name;
        std::vector<SiteDiagnosticAddress> answer;
        std::vector<SiteDiagnosticAddress> expected;
    } cases[] = {
        {"IPv6 first", {a, b, c, d, e}, {a, d, b, e}},
        {"IPv4 first, mixed order", {d, a, e, f, b}, {d, a, e, b}},
        {"one family", {d, e, f, at("8.8.8.7"), at("8.8.8.8")}, {d, e, f, at("8.8.8.7")}},
        {"one of the other family", {a, b, c, d}, {a, d, b, c}},
        {"two addresses", {e, a}, {e, a}},
        {"none", {}, {}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(siteDiagnosticCandidates(row.answer), row.expected) << row.name;
    }
}

// --- reply reader ---------------------------------------------------------------------------

// "200", "302 -> host" or the failure kind.
std::string readOutcome(std::vector<QByteArray> chunks) {
    // The host passed in is the one a relative Location resolves to. Failures and answers both
    // come back as text, so one table column can expect either.
    try {
        const auto observation = test::runTask(readSiteDiagnosticHttpHeaders(
            Stream<QByteArray>::fromValues(std::move(chunks)), kHost));
        std::string text = std::to_string(observation.statusCode);
        if (observation.redirectHost) {
            text += " -> " + observation.redirectHost->toStdString();
        }
        return text;
    } catch (const SiteDiagnosticFailure& failure) {
        return failure.kind().toStdString();
    }
}

// An empty reply gives no chunks at all here, while the single-chunk run passes one empty chunk;
// both must count as a closed connection.
std::vector<QByteArray> byteByByte(const QByteArray& bytes) {
    std::vector<QByteArray> chunks;
    for (const char byte : bytes) {
        chunks.emplace_back(1, byte);
    }
    return chunks;
}

// Each header passed in must bring its own line ending. The last "\r\n" added here is then the
// blank line that ends the block.
QByteArray redirect(const char* code, const QByteArray& headers) {
    return QByteArray("HTTP/1.1 ") + code + " Moved\r\nServer: x\r\n" + headers + "\r\n";
}

// A header block of exactly `size` bytes with the given status line.
QByteArray blockOf(qsizetype size, const QByteArray& statusLine = "HTTP/1.1 200 OK") {
    // The 4 is the closing "\r\n\r\n". For 16384 bytes with the default status line, the start
    // takes 28 bytes, the padding 16352 and the end 4. `size` must cover at least the start and
    // those 4 bytes.
    const QByteArray start = statusLine + "\r\nX-Padding: ";
    return start + QByteArray(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(SiteDiagnosticHeaderReaderTest, ReadsTheFinalStatusAndRedirectHostHoweverTheBytesAreSplit) {
    // Up to four interim replies are skipped before the final one, and a fifth makes the reply
    // invalid. A 101 is invalid at once, although its code is also below 200.
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
    const std::string invalid = kind(Error::invalidHttpResponse);
    // The limit covers everything up to the final blank line, interim replies included: blocks of
    // 9000 and 8000 bytes each fit alone but make 17000 together. It also applies when no blank
    // line has arrived, so an endless header cannot grow the buffer without bound.
    const std::string tooLarge = kind(Error::responseHeadersTooLarge);
    // Reported when the stream ends before a complete final block, whether some bytes came or
    // none.
    const std::string closed = kind(Error::connectionClosed);
    const std::string host = kHost.toStdString();
    const struct {
        const char* name;
        QByteArray reply;
        std::string expected;
    } cases[] = {
        {"plain 200 with a body that is never read", ok + "body follows", "200"},
        {"100 then 200", interim + ok, "200"},
        {"four interim replies",
         interim.repeated(3) + "HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + ok, "200"},
        {"five interim replies", interim.repeated(5) + ok, invalid},
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", invalid},
        {"HTTP/2", "HTTP/2 200\r\n\r\n", invalid},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", invalid},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", invalid},
        {"code 600", "HTTP/1.1 600 Odd\r\n\r\n", invalid},
        {"code 099", "HTTP/1.1 099 Odd\r\n\r\n", invalid},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", invalid},
        {"no space after the code", "HTTP/1.1 200OK\r\n\r\n", invalid},
        {"two spaces before the code", "HTTP/1.1  200 OK\r\n\r\n", invalid},
        {"a bare line feed after the code", "HTTP/1.1 200\n\r\n\r\n", invalid},
        {"a space before the status line", " HTTP/1.1 200 OK\r\n\r\n", invalid},
        {"an empty block", "\r\n\r\n", invalid},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "200"},
        {"HTTP/1.0 404", "HTTP/1.0 404 Not Found\r\n\r\n", "404"},
        {"503", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n", "503"},
        {"302 relative", redirect("302", "Location: /login?next=1\r\n"), "302 -> " + host},
        {"301 absolute", redirect("301", "Location: https://WWW.Other-Site.com./path\r\n"),
         "301 -> www.other-site.com"},
        {"301 plain http with port 80", redirect("301", "location:HTTP://other-site.com:80\r\n"),
         "301 -> other-site.com"},
        {"308 network-path", redirect("308", "Location: //cdn.other-site.com/x\r\n"),
         "308 -> cdn.other-site.com"},
        {"302 with user information", redirect("302", "Location:  https://me@other-site.com/ \r\n"),
         "302 -> other-site.com"},
        {"301 to an IP address", redirect("301", "Location: https://93.184.216.34/\r\n"), "301"},
        {"301 to a local name", redirect("301", "Location: https://printer.local/\r\n"), "301"},
        {"301 to another scheme", redirect("301", "Location: ftp://files.other-site.com/\r\n"),
         "301"},
        {"307 to mail", redirect("307", "Location: mailto:me@other-site.com\r\n"), "307"},
        {"308 scheme without authority", redirect("308", "Location: https:other-site.com\r\n"),
         "308"},
        {"302 with a malformed port", redirect("302", "Location: https://other-site.com:x1/\r\n"),
         "302"},
        {"302 with a space inside", redirect("302", "Location: https://other site.com/\r\n"),
         "302"},
        {"302 with an IPv6 literal", redirect("302", "Location: https://[2a00::1]/\r\n"), "302"},
        {"302 without Location", redirect("302", "Content-Length: 0\r\n"), "302"},
        {"first location line decides, name untrimmed",
         redirect("302",
                  "X-Location: https://a-site.com/\r\nLocation : https://b-site.com/\r\n"
                  "LOCATION: https://c-site.com/\r\nLocation: https://d-site.com/\r\n"),
         "302 -> c-site.com"},
        {"a refused first location is not replaced by a later one",
         redirect("302", "Location: https://127.0.0.1/\r\nLocation: https://d-site.com/\r\n"),
         "302"},
        {"Location outside 3xx", "HTTP/1.1 200 OK\r\nLocation: https://other-site.com/\r\n\r\n",
         "200"},
        {"16384 bytes in all", blockOf(16384), "200"},
        {"16385 bytes ending in the blank line", blockOf(16385), tooLarge},
        {"16385 bytes without the blank line", "HTTP/1.1 200 OK\r\nX: " + QByteArray(16385, 'x'),
         tooLarge},
        {"interim replies count towards the limit",
         blockOf(9000, "HTTP/1.1 100 Continue") + blockOf(8000), tooLarge},
        {"the end before the blank line", "HTTP/1.1 200 OK\r\nServer: x\r\n", closed},
        {"nothing at all", QByteArray(), closed},
    };
    // Every reply must give the same outcome whole, byte by byte and cut inside its blank line.
    // The byte-wise run puts a chunk border at each possible place, which catches a reader that
    // looks for the end within a single chunk.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(readOutcome({row.reply}), row.expected) << "one chunk";
        EXPECT_EQ(readOutcome(byteByByte(row.reply)), row.expected) << "one byte at a time";
        // This finds the first blank line, which belongs to the interim block when the reply
        // starts with one. Truncated replies have none and skip the split run.
        const qsizetype blank = row.reply.indexOf("\r\n\r\n");
        if (blank >= 0) {
            // The blank line split after "\r\n\r", as a network may cut it.
            EXPECT_EQ(readOutcome({row.reply.left(blank + 3), row.reply.mid(blank + 3)}),
                      row.expected)
                << "split";
        }
    }
}

TEST(SiteDiagnosticHeaderReaderTest, StreamErrorFailsAndAnAnswerStopsTheListening) {
    // An error from the stream becomes the general HTTP failure, even though it carries a socket
    // error number.
    EXPECT_EQ(
        failureOf(readSiteDiagnosticHttpHeaders(Stream<QByteArray>::error(ErrorPtr::make(
                                                    SocketException(QStringLiteral("reset"), 104))),
                                                kHost)),
        kind(Error::httpFailed));

    StreamController<QByteArray> chunks;
    auto reading = test::startTask(readSiteDiagnosticHttpHeaders(chunks.stream(), kHost));
    // The block is one byte short of its end, so the reader must still be listening.
    chunks.add("HTTP/1.1 204 No Content\r\n\r");
    EXPECT_TRUE(chunks.hasListener());
    // The line feed completes the 204 block. The listener has to be gone as soon as add returns,
    // and the second reply in the same chunk must not replace the answer.
    chunks.add("\nHTTP/1.1 500 Later\r\n\r\n");
    EXPECT_FALSE(chunks.hasListener());
    // With the listener gone, neither this error nor the close may disturb the 204 that was
    // already decided.
    chunks.addError(ErrorPtr::make(StateError(QStringLiteral("too late"))));
    chunks.close();
    EXPECT_EQ(test::waitReady(reading).statusCode, 204);
}

// --- sessions -------------------------------------------------------------------------------

class SiteDiagnosticSessionTest : public ::testing::Test {
protected:
    // The route answers for kHost with the given addresses in place of a real lookup. An empty CA
    // leaves the session without trust in the test certificates, which is enough for tests that
    // stop before TLS.
    std::shared_ptr<SiteDiagnosticSession> routedSession(std::vector<SiteDiagnosticAddress> answer,
                                                         QByteArray ca = {}) {
        const auto transport = IoSiteDiagnosticTransport::withTestRoute(
            clock, {.host = kHost, .answer = std::move(answer), .extraCaPem = std::move(ca)});
        return transport->open(kHost);
    }

    test::FakeClock clock;
};

TEST_F(SiteDiagnosticSessionTest, ResolveCountsOrRefusesTheRoutedAnswer) {
    // The answer may hold at most 64 addresses. The 65th is public as well, so that row is refused
    // for the count alone.
    std::vector<SiteDiagnosticAddress> public64;
    for (int i = 1; i <= 64; ++i) {
        public64.push_back(at(QStringLiteral("8.8.0.%1").arg(i).toLatin1().constData()));
    }
    auto public65 = public64;
    public65.push_back(at("8.8.1.1"));
    const std::string local = kind(Error::unsupportedAddress);
    const struct {
        const char* name;
        std::vector<SiteDiagnosticAddress> answer;
        // Either the address count or the kind of refusal. Loopback addresses that the route
        // supplies are accepted, although the address table refuses them, but the exception does
        // not extend to their neighbours: a private address beside one still refuses the whole
        // answer. Where several are refused, the first one names the kind.
        std::string expected;
    } cases[] = {
        {"64 public addresses", public64, "64"},
        {"65 public addresses", public65, local},
        {"a public address then a private one", {at("8.8.8.8"), at("10.0.0.1")}, local},
        {"a fake-IP answer after a public one",
         {at("2a00::1"), at("198.18.0.1")},
         kind(Error::proxyAddressUnverifiable)},
        {"the first refused address decides", {at("10.0.0.1"), at("198.18.0.1")}, local},
        {"the route's own loopback server", {loopback(4431), at("::1", 4432)}, "2"},
        {"a loopback server beside a private address", {loopback(4431), at("192.168.1.1")}, local},
        {"an empty answer", {}, kind(Error::dnsFailed)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto session = routedSession(row.answer);
        try {
            // A row that expects a refusal also fails here if resolve succeeds, because a count
            // never equals a kind name.
            EXPECT_EQ(std::to_string(test::runTask(session->resolve())), row.expected);
        } catch (const SiteDiagnosticFailure& failure) {
            EXPECT_EQ(failure.kind().toStdString(), row.expected);
            // A refused answer leaves nothing to connect to.
            EXPECT_EQ(failureOf(session->connect()), kind(Error::dnsFailed));
        }
        session->cancel();
    }
}

TEST_F(SiteDiagnosticSessionTest, RealResolutionOfLocalhostIsRefusedAndNothingIsConnected) {
    // No test route is set, so this is a real lookup and loopback gets no exception. The transport
    // is a temporary, and the session goes on without it.
    const auto session = IoSiteDiagnosticTransport(clock).open(QStringLiteral("localhost"));
    EXPECT_EQ(failureOf(session->resolve()), kind(Error::unsupportedAddress));
    EXPECT_EQ(failureOf(session->connect()), kind(Error::dnsFailed));
    session->cancel();
}

TEST_F(SiteDiagnosticSessionTest, CancelEndsAWaitingLookupAndItsLateAnswerIsDropped) {
    auto session = IoSiteDiagnosticTransport(clock).open(QStringLiteral("localhost"));
    auto resolving = test::startTask(session->resolve());
    // Cancelling twice must be harmless. The test then gives up its own reference while the lookup
    // may still be running, so the late answer has to cope with a session nobody is waiting for.
    session->cancel();
    session->cancel();
    session.reset();
    try {
        // waitReady rethrows the failure of the task, so reaching the next line means that the
        // lookup answered in spite of the cancel.
        test::waitReady(resolving);
        ADD_FAILURE() << "a cancelled lookup answered";
    } catch (const SiteDiagnosticFailure& failure) {
        EXPECT_EQ(failure.kind().toStdString(), kind(Error::cancelled));
    }
    // The lookup finishes on its own thread with nothing left to tell.
    EXPECT_TRUE(test::spinUntil([]() { return siteDiagnosticLookupsRunning() == 0; }));
}

TEST_F(SiteDiagnosticSessionTest, OperationsOutOfOrderOrAfterCancelFailWithTheirKinds) {
    // Each operation called too early reports the step it lacks: connect without an answer is a
    // DNS failure, secure without a connection a TCP failure, requestRoot without TLS a handshake
    // failure.
    const auto fresh = routedSession({at("8.8.8.8")});
    EXPECT_EQ(failureOf(fresh->connect()), kind(Error::dnsFailed));
    EXPECT_EQ(failureOf(fresh->secure()), kind(Error::tcpFailed));
    EXPECT_EQ(failureOf(fresh->requestRoot()), kind(Error::tlsVerificationOrHandshakeFailed));

    // Cancellation takes precedence over missing steps: connect reports cancelled here, not the
    // DNS failure it gave above.
    const auto cancelled = routedSession({at("8.8.8.8")});
    cancelled->cancel();
    const std::string stopped = kind(Error::cancelled);
    EXPECT_EQ(failureOf(cancelled->resolve()), stopped);
    EXPECT_EQ(failureOf(cancelled->connect()), stopped);
    EXPECT_EQ(failureOf(cancelled->secure()), stopped);
    EXPECT_EQ(failureOf(cancelled->requestRoot()), stopped);
}

TEST_F(SiteDiagnosticSessionTest, OnlyTheFirstFourCandidatesAreTried) {
    // This port does listen, so a fifth attempt would succeed and show up both in the result of
    // connect and in the queue.
    const auto unused = test::listenOnLoopback(4);
    const auto session =
        routedSession({loopback(test::closedLoopbackPort()), loopback(test::closedLoopbackPort()),
                       loopback(test::closedLoopbackPort()), loopback(test::closedLoopbackPort()),
                       loopback(unused.port)});
    // Resolve counts the whole answer; the limit of four applies only when connecting.
    ASSERT_EQ(test::runTask(session->resolve()), 5);
    EXPECT_EQ(failureOf(session->connect()), kind(Error::connectionRefused));
    session->cancel();
    // Nothing ever reached the fifth: its accept queue is empty.
    pollfd queue{unused.socket, POLLIN, 0};
    // A listening socket becomes readable when a connection waits to be accepted. The zero timeout
    // makes poll look once and return 0 if there is none.
    EXPECT_EQ(::poll(&queue, 1, 0), 0);
    ::close(unused.socket);
}

TEST_F(SiteDiagnosticSessionTest, CancelClosesTheConnectionAtOnceDuringTheHandshake) {
    const test::TestCertificates certificates({kHost.toStdString()});
    // The server accepts the connection but does not answer the hello, which holds the client
    // inside secure for as long as the test needs.
    RawTlsServer server(certificates, {}, RawTlsServer::Behaviour::noHandshake);
    const auto session = routedSession({loopback(server.port())}, certificates.caPem());
    test::runTask(session->resolve());
    test::runTask(session->connect());
    auto securing = test::startTask(session->secure());
    // The client's hello has arrived and the server keeps silent.
    ASSERT_TRUE(test::spinUntil([&server]() { return server.hasReceived(1); }));
    session->cancel();
    // No event loop runs meanwhile: the socket was closed inside cancel.
    EXPECT_TRUE(server.waitForClientClose(10s));
    // Waiting for the task comes after the check of the socket, because the wait could run the
    // event loop and hide a close that was merely postponed.
    EXPECT_THROW(test::waitReady(securing), SiteDiagnosticFailure);
}

TEST_F(SiteDiagnosticSessionTest, CancelClosesTheConnectionAtOnceDuringTheHeaderRead) {
    const test::TestCertificates certificates({kHost.toStdString()});
    RawTlsServer server(certificates, {}, RawTlsServer::Behaviour::holdReply);
    const auto session = routedSession({loopback(server.port())}, certificates.caPem());
    test::runTask(session->resolve());
    test::runTask(session->connect());
    test::runTask(session->secure());
    auto requesting = test::startTask(session->requestRoot());
    const QByteArray request = IoSiteDiagnosticSession::rootRequest(kHost);
    // Waiting for the full length of the request makes sure the client has finished writing and is
    // waiting for headers, so the cancel lands in the read.
    ASSERT_TRUE(test::spinUntil(
        [&]() { return server.hasReceived(static_cast<std::size_t>(request.size())); }));
    session->cancel();
    EXPECT_TRUE(server.waitForClientClose(10s));
    EXPECT_EQ(failureOf(requesting.task()), kind(Error::cancelled));
}

// --- through the engine ---------------------------------------------------------------------

std::string joined(const QStringList& lines) {
    return lines.join(QStringLiteral(" | ")).toStdString();
}

// "dns ok 1 | tcp error connection_refused | … | tcp_error": the stages, then the conclusion kind.
std::string summary(const SiteDiagnosticResult& result) {
    // The order within a stage is name, status, error kind, number, redirect host, and absent
    // parts leave no gap. A 404 gives "http error http_status 404".
    QStringList lines;
    for (const auto& stage : result.stages()) {
        QString line =
            siteStageKindName(stage.stage) + QLatin1Char(' ') + siteStatusName(stage.status);
        if (stage.errorKind) {
            line += QLatin1Char(' ') + siteErrorKindName(*stage.errorKind);
        }
        // The address count and the HTTP code share one place in the line; the stage name tells
        // which of them it is.
        for (const auto& number : {stage.dnsAddressCount, stage.httpCode}) {
            if (number) {
                line += QLatin1Char(' ') + QString::number(*number);
            }
        }
        if (stage.redirectHost) {
            line += QStringLiteral(" -> ") + *stage.redirectHost;
        }
        lines << line;
    }
    return joined(lines << siteConclusionKindName(result.conclusionKind()));
}

class SiteDiagnosticTransportEngineTest : public SiteDiagnosticSessionTest {
protected:
    // The same fake clock goes to the transport and to the engine, so connection timeouts and
    // measured durations advance together when a test moves it.
    std::shared_ptr<SiteDiagnosticsEngine> engineFor(std::vector<SiteDiagnosticAddress> answer,
                                                     QByteArray ca = {}) {
        return SiteDiagnosticsEngine::create(
            IoSiteDiagnosticTransport::withTestRoute(
                clock, {.host = kHost, .answer = std::move(answer), .extraCaPem = std::move(ca)}),
            clock, clock);
    }
};

TEST_F(SiteDiagnosticTransportEngineTest, ChecksLocalTlsServersEndToEnd) {
    const QStringList reached{QStringLiteral("dns ok 1"), QStringLiteral("tcp ok"),
                              QStringLiteral("tls ok")};
    // TCP has succeeded in these cases. The failed handshake makes the HTTP stage skipped, not
    // failed, and the conclusion names TLS.
    const QStringList tlsFailed{QStringLiteral("dns ok 1"), QStringLiteral("tcp ok"),
                                QStringLiteral("tls error tls_verification_or_handshake_failed"),
                                QStringLiteral("http skipped dependency_failed"),
                                QStringLiteral("tls_error")};
    const struct {
        const char* name;
        // The name put into the certificate, which can differ from the name asked for. The server
        // is then reachable and its CA trusted, so the name check alone has to stop the handshake.
        std::string certifiedName;
        test::LeafValidity validity;
        // When false, the engine is given no extra CA, so the certificate has the right name and
        // dates but an unknown issuer.
        bool trusted;
        std::string reply;
        QStringList expected;
        // Replies without closing unless a row says otherwise. The cut-off row needs the close:
        // its last block has no blank line, and only the end of the stream turns that into
        // connection_closed.
        RawTlsServer::Behaviour behaviour = RawTlsServer::Behaviour::reply;
    } cases[] = {
        {"200",
         kHost.toStdString(),
         {},
         true,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         reached + QStringList{QStringLiteral("http ok 200"), QStringLiteral("reachable")}},
        {"404",
         kHost.toStdString(),
         {},
         true,
         "HTTP/1.1 404 Not Found\r\n\r\n",
         reached + QStringList{QStringLiteral("http error http_status 404"),
                               QStringLiteral("http_error")}},
        {"301",
         kHost.toStdString(),
         {},
         true,
         "HTTP/1.1 301 Moved\r\nLocation: https://www.other-site.com/\r\n\r\n",
         reached + QStringList{QStringLiteral("http ok 301 -> www.other-site.com"),
                               QStringLiteral("reachable")}},
        {"an interim reply and a cut-off block",
         kHost.toStdString(),
         {},
         true,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
         reached + QStringList{QStringLiteral("http error connection_closed"),
                               QStringLiteral("inconclusive")},
         RawTlsServer::Behaviour::replyAndClose},
        {"a certificate for another name",
         "other.quilvpn-test.net",
         {},
         true,
         "HTTP/1.1 200 OK\r\n\r\n",
         tlsFailed},
        {"an expired certificate",
         kHost.toStdString(),
         {.notBefore = -48h, .notAfter = -1h},
         true,
         "HTTP/1.1 200 OK\r\n\r\n",
         tlsFailed},
        {"a CA no trusted root vouches for",
         kHost.toStdString(),
         {},
         false,
         "HTTP/1.1 200 OK\r\n\r\n",
         tlsFailed},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::TestCertificates certificates({row.certifiedName}, row.validity);
        RawTlsServer server(certificates, row.reply, row.behaviour);
        const auto engine =
            engineFor({loopback(server.port())}, row.trusted ? certificates.caPem() : QByteArray());
        // The address has mixed case, a scheme and a path. It must be reduced to the bare
        // lower-case host, since that is the name the route, the certificate and the request are
        // checked against.
        const auto result = test::waitReady(
            test::startTask(engine->check(QStringLiteral("HTTPS://Site.QuilVPN-test.net/x"), {})));
        EXPECT_EQ(summary(result), joined(row.expected));
        // The session closed its connection when the run ended, if the server had not.
        ASSERT_TRUE(server.waitForFinish(10s));
        const auto connections = server.connections();
        // Exactly one connection, so a failed certificate check must not lead to a second attempt.
        ASSERT_EQ(connections.size(), 1u);
        // After a completed handshake the request must match byte for byte. Otherwise the server
        // must have received no request bytes, which shows that nothing is sent before the
        // certificate is accepted.
        if (connections[0].handshakeDone) {
            EXPECT_EQ(connections[0].received,
                      IoSiteDiagnosticSession::rootRequest(kHost).toStdString());
            EXPECT_EQ(connections[0].serverName, kHost.toStdString());
            // ALPN lists each protocol after a length byte: 8 for the eight characters of
            // "http/1.1". Nothing follows it, so HTTP/2 is not offered.
            EXPECT_EQ(connections[0].offeredAlpn, std::string("\x08http/1.1"));
        } else {
            EXPECT_EQ(connections[0].received, "");
        }
    }
}

// The other tests compare against rootRequest itself and would follow a change in it, so the bytes
// are written out here. The sixth line is the blank one that ends the headers.
TEST_F(SiteDiagnosticTransportEngineTest, TheRequestIsExactlyTheSixLines) {
    EXPECT_EQ(
        IoSiteDiagnosticSession::rootRequest(kHost),
        QByteArray(
            "HEAD / HTTP/1.1\r\nHost: site.quilvpn-test.net\r\nUser-Agent: QuilVPN-Diagnostic/1\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n"));
}

TEST_F(SiteDiagnosticTransportEngineTest, ConnectionAttemptsTimeOutOneAfterAnother) {
    const QStringList tail{QStringLiteral("tls skipped dependency_failed"),
                           QStringLiteral("http skipped dependency_failed")};
    {
        SCOPED_TRACE("four silent ports");
        // Connections to these ports neither succeed nor fail, so each attempt ends only through
        // its timeout on the fake clock.
        test::FullBacklogListener silent[4];
        // The engine is a temporary that the test does not keep, so the running check has to hold
        // on to what it needs.
        auto checking =
            test::startTask(engineFor({loopback(silent[0].port()), loopback(silent[1].port()),
                                       loopback(silent[2].port()), loopback(silent[3].port())})
                                ->check(kHost, {}));
        // Each attempt gets 1250 ms. At 3749 ms two have expired and the third has 1 ms left; the
        // further 1251 ms bring the total to 5000, which is four times 1250.
        clock.advance(3749ms);
        EXPECT_FALSE(checking.isReady());
        clock.advance(1251ms);
        const auto result = test::waitReady(checking);
        EXPECT_EQ(summary(result), joined(QStringList({QStringLiteral("dns ok 4"),
                                                       QStringLiteral("tcp timeout timeout")}) +
                                          tail + QStringList{QStringLiteral("timeout")}));
        // Stage 1 is TCP, and its duration covers the four attempts together.
        EXPECT_EQ(result.stages()[1].durationMs, 5000);
    }
    {
        SCOPED_TRACE("silent, then refused");
        test::FullBacklogListener silent;
        auto checking = test::startTask(
            engineFor({loopback(silent.port()), loopback(test::closedLoopbackPort())})
                ->check(kHost, {}));
        // This ends the silent attempt. The second port refuses without any fake time passing, so
        // the duration stays at 1250 ms, and the last attempt's error is reported in place of the
        // earlier timeout.
        clock.advance(1250ms);
        const auto result = test::waitReady(checking);
        EXPECT_EQ(summary(result),
                  joined(QStringList({QStringLiteral("dns ok 2"),
                                      QStringLiteral("tcp error connection_refused")}) +
                         tail + QStringList{QStringLiteral("tcp_error")}));
        EXPECT_EQ(result.stages()[1].durationMs, 1250);
    }
}

TEST_F(SiteDiagnosticTransportEngineTest, CancellingTheCheckDuringTheHeaderReadEndsItAsCancelled) {
    const test::TestCertificates certificates({kHost.toStdString()});
    RawTlsServer server(certificates, {}, RawTlsServer::Behaviour::holdReply);
    const auto engine = engineFor({loopback(server.port())}, certificates.caPem());
    auto checking = test::startTask(engine->check(kHost, {}));
    const auto request =
        static_cast<std::size_t>(IoSiteDiagnosticSession::rootRequest(kHost).size());
    // The complete request has arrived, so DNS, TCP and TLS are finished and the run is waiting
    // for the reply.
    ASSERT_TRUE(test::spinUntil([&]() { return server.hasReceived(request); }));
    engine->cancel();
    EXPECT_TRUE(server.waitForClientClose(10s));
    // Stages that finished before the cancel keep their results; only the one in progress and the
    // conclusion become cancelled.
    EXPECT_EQ(summary(test::waitReady(checking)),
              "dns ok 1 | tcp ok | tls ok | http cancelled cancelled | cancelled");
}

}  // namespace
}  // namespace quil
