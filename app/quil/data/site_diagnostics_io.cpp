/*
 * Carries out one site check over real sockets: look up the host, connect over TCP, complete the
 * TLS handshake, then send a HEAD request and read the status and redirect host. Each step leaves
 * its result in the session for the next, so resolve, connect, secure and requestRoot have to run
 * in that order; a step called too early fails with an error kind. The coroutines wait on
 * completers that a socket notifier, a timer, the lookup thread's signal or a cancel settles, and
 * they look for a cancel again after resuming. Socket error numbers are translated into error
 * kinds on the way out.
 */
#include "app/quil/data/site_diagnostics_io.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QObject>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <variant>

namespace quil {

namespace {

using Kind = SiteDiagnosticErrorKind;

// The 16384th byte may still complete the header block; the next one fails the read.
constexpr qint64 kMaxHeaderBytes = 16384;
// Four 1xx replies are skipped, and a fifth fails the read as an invalid response.
constexpr int kMaxInterimReplies = 4;

// Throws, so callers need no return after it. Inside Exchange the member function of the same name
// hides this one.
[[noreturn]] void fail(Kind kind) {
    throw SiteDiagnosticFailure(kind);
}

// --- address restriction --------------------------------------------------------------------

struct Range {
    // IPv4 and IPv6 ranges share this type. Four bytes are enough as long as no range is longer
    // than 32 bits, and a longer one would make hasPrefix read past the array.
    std::array<std::uint8_t, 4> prefix;
    int bits;
    Kind kind;
};

// In the order they are judged; the first that holds decides.
constexpr std::array<Range, 14> kIpv4Ranges{{
    {{198, 18, 0, 0}, 15, Kind::proxyAddressUnverifiable},
    {{0, 0, 0, 0}, 8, Kind::unsupportedAddress},
    {{10, 0, 0, 0}, 8, Kind::unsupportedAddress},
    {{127, 0, 0, 0}, 8, Kind::unsupportedAddress},
    {{224, 0, 0, 0}, 3, Kind::unsupportedAddress},
    {{100, 64, 0, 0}, 10, Kind::unsupportedAddress},
    {{169, 254, 0, 0}, 16, Kind::unsupportedAddress},
    {{172, 16, 0, 0}, 12, Kind::unsupportedAddress},
    {{192, 168, 0, 0}, 16, Kind::unsupportedAddress},
    {{192, 0, 0, 0}, 24, Kind::unsupportedAddress},
    {{192, 0, 2, 0}, 24, Kind::unsupportedAddress},
    {{192, 88, 99, 0}, 24, Kind::unsupportedAddress},
    {{198, 51, 100, 0}, 24, Kind::unsupportedAddress},
    {{203, 0, 113, 0}, 24, Kind::unsupportedAddress},
}};

// IPv6 ranges inside 2000::/3 that are still not global unicast.
constexpr std::array<Range, 4> kIpv6Ranges{{
    {{0x20, 0x01, 0x00, 0x00}, 23, Kind::unsupportedAddress},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, Kind::unsupportedAddress},
    {{0x20, 0x02, 0x00, 0x00}, 16, Kind::unsupportedAddress},
    {{0x3f, 0xff, 0x00, 0x00}, 20, Kind::unsupportedAddress},
}};

bool hasPrefix(const std::uint8_t* bytes, const std::array<std::uint8_t, 4>& prefix, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((bytes[i] & mask) != (prefix[static_cast<std::size_t>(i)] & mask)) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
std::optional<Kind> firstRange(const std::uint8_t* bytes, const std::array<Range, N>& ranges) {
    for (const auto& range : ranges) {
        if (hasPrefix(bytes, range.prefix, range.bits)) {
            return range.kind;
        }
    }
    // No listed range holds the address, which callers read as allowed.
    return std::nullopt;
}

// An IPv4 address written as IPv6: ten zero bytes, two of 0xff, then the four IPv4 bytes. Such an
// address has to be judged by its last four bytes.
bool isIpv4Mapped(const std::uint8_t* bytes) {
    return std::all_of(bytes, bytes + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           bytes[10] == 0xff && bytes[11] == 0xff;
}

// 127.0.0.0/8 and ::1: the only addresses a test route may add beyond what the restriction allows.
bool isLoopback(const QByteArray& address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address.constData());
    if (address.size() == 4) {
        return bytes[0] == 127;
    }
    // Fifteen zero bytes and a one. An IPv4-mapped loopback address is not equal to it and so gets
    // no exemption.
    static const QByteArray ipv6Loopback = QByteArray(15, '\0') + '\x01';
    return address == ipv6Loopback;
}

// --- resolver -------------------------------------------------------------------------------

std::atomic<std::size_t> g_lookupsRunning{0};

// What one lookup found. The worker thread fills it and signals the event fd; the session's
// event loop reads it. Shared by both, so a session that is gone leaves the thread nothing freed
// to touch, and the thread never calls into Qt.
class Lookup {
public:
    // The counter starts at 0, so the descriptor becomes readable only when run() writes to it. A
    // throw here leaves the object unconstructed, so the destructor never sees a negative
    // descriptor.
    Lookup() : m_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (m_signal < 0) {
            throw SocketException(QStringLiteral("cannot make a lookup signal"), errno);
        }
    }
    // Runs when the last holder lets go, be it the session's coroutine or the worker, so the
    // descriptor is still open when the worker writes its signal.
    ~Lookup() { ::close(m_signal); }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    int signal() const { return m_signal; }

    // On the worker thread.
    void run(const std::string& name) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Stream sockets only, so each address comes once rather than once per socket type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        // Saved at once, because the calls below may overwrite errno. It matters only when the
        // status is EAI_SYSTEM.
        const int systemError = errno;
        std::vector<SiteDiagnosticAddress> addresses;
        // The list is walked only on success. Address bytes are copied in network order, and
        // entries of other families are skipped.
        for (const addrinfo* entry = found; status == 0 && entry != nullptr;
             entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                addresses.push_back({QByteArray(reinterpret_cast<const char*>(&ip->sin_addr), 4)});
            } else if (entry->ai_family == AF_INET6) {
                const auto* ip = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                addresses.push_back(
                    {QByteArray(reinterpret_cast<const char*>(&ip->sin6_addr), 16)});
            }
        }
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        {
            // The result is stored before the signal is written, so the reader woken by the signal
            // finds it complete. The lock is released first, so that reader does not have to wait
            // for this thread.
            std::lock_guard lock(m_mutex);
            m_status = status;
            m_systemError = systemError;
            m_addresses = std::move(addresses);
        }
        // An event fd takes an eight-byte number and adds it to its counter. Nobody reads the
        // counter back, so the descriptor stays readable from here on.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_signal, &one, sizeof(one));
    }

    // On the event loop, after the signal.
    std::vector<SiteDiagnosticAddress> answer() {
        std::lock_guard lock(m_mutex);
        // Only this status comes with a system error number, which may name a more exact kind than
        // a DNS failure.
        if (m_status == EAI_SYSTEM) {
            throw SiteDiagnosticFailure(socketFailure(m_systemError, Kind::dnsFailed));
        }
        if (m_status != 0) {
            // The resolver's own codes are not system errors.
            fail(Kind::dnsFailed);
        }
        // Hands the addresses over, so a second call would find none.
        return std::move(m_addresses);
    }

private:
    int m_signal;
    std::mutex m_mutex;
    // A failure until run() stores its status, so asking too early reports a failed lookup rather
    // than an empty success.
    int m_status = EAI_FAIL;
    int m_systemError = 0;
    std::vector<SiteDiagnosticAddress> m_addresses;
};

// Starts `lookup` on a thread of its own that nobody joins: a lookup cannot be stopped, and
// quitting must not wait for one.
void startLookup(const std::shared_ptr<Lookup>& lookup, const QString& host) {
    // Counted before the thread exists, so its decrement cannot come first. If the thread cannot
    // be started, the catch block takes the count back.
    ++g_lookupsRunning;
    try {
        // The thread gets its own copy of the name and a share of the lookup, so it needs nothing
        // from the session that started it.
        std::thread([lookup, name = host.toStdString()]() {
            lookup->run(name);
            --g_lookupsRunning;
        }).detach();
    } catch (...) {
        --g_lookupsRunning;
        throw;
    }
}

// --- TLS ------------------------------------------------------------------------------------

// OpenSSL's own socket BIO writes without MSG_NOSIGNAL, and a peer that resets the connection
// would then end the whole app with SIGPIPE.
int socketWrite(BIO* bio, const char* data, int size) {
    // Flags left from an earlier call must go first: SSL_get_error uses them to tell waiting for
    // the socket from a real failure.
    BIO_clear_retry_flags(bio);
    // The BIO's data pointer carries the descriptor number itself, as newTlsClient stored it; it
    // points at nothing.
    const auto fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

// At the end of the peer's stream this returns 0 without a retry flag, so OpenSSL sees an end and
// not a wait.
int socketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const auto fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    const ssize_t received = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(received);
}

// The handshake flushes its BIO and fails if that is refused. Nothing is buffered here, so a flush
// has already succeeded; other commands are answered as unsupported.
long socketControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socketMethod() {
    // Made once and kept for the life of the process, since BIOs in use refer to it.
    static BIO_METHOD* const method = []() {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "site check socket");
        BIO_meth_set_write(made, &socketWrite);
        BIO_meth_set_read(made, &socketRead);
        BIO_meth_set_ctrl(made, &socketControl);
        // A BIO that is not marked as initialised refuses reads and writes. No destroy callback is
        // set, so freeing the BIO leaves the descriptor open for Socket to close.
        BIO_meth_set_create(made, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return made;
    }();
    return method;
}

void addTrustedCa(SSL_CTX* context, const QByteArray& pem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes a reference of its own, so this function still has to release the one it
        // got from the reader.
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    BIO_free(bio);
    // The loop ends on a failed read, whose error must not linger for the handshake to trip over.
    ERR_clear_error();
}

using SslPtr = std::unique_ptr<SSL, void (*)(SSL*)>;

// A TLS client over `fd` that trusts the system's roots (and `extraCaPem`), requires a
// verified certificate for `host`, names it in SNI and offers only HTTP/1.1.
SslPtr newTlsClient(int fd, const QString& host, const QByteArray& extraCaPem) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        fail(Kind::tlsVerificationOrHandshakeFailed);
    }
    // On a client this makes the handshake itself fail when the certificate chain cannot be
    // verified.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    // A server that closes after the header block without close_notify only ends the reply.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!extraCaPem.isEmpty()) {
        addTrustedCa(context, extraCaPem);
    }
    SslPtr tls(SSL_new(context), &SSL_free);
    // The SSL object holds its own reference to the context, so it outlives this release.
    SSL_CTX_free(context);
    BIO* bio = BIO_new(socketMethod());
    if (!tls || bio == nullptr) {
        // The connection does not own the BIO yet, so it is freed by hand; BIO_free accepts null.
        BIO_free(bio);
        fail(Kind::tlsVerificationOrHandshakeFailed);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // From here the connection owns the BIO, used for both directions, and frees it on every later
    // exit, including the failure below.
    SSL_set_bio(tls.get(), bio, bio);
    const QByteArray name = host.toLatin1();
    // ALPN names are written as a length byte and the text: 8, then the eight characters of the
    // name.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Chain verification alone checks no name: the host must be set as the name to match too.
    SSL_set_hostflags(tls.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first two calls return 1 on success, but SSL_set_alpn_protos returns 0 on success, hence
    // the different test.
    if (SSL_set_tlsext_host_name(tls.get(), name.constData()) != 1 ||
        SSL_set1_host(tls.get(), name.constData()) != 1 ||
        SSL_set_alpn_protos(tls.get(), kAlpn, sizeof(kAlpn)) != 0) {
        fail(Kind::tlsVerificationOrHandshakeFailed);
    }
    // A write may report fewer bytes than it was given, which Exchange adds up in `written`, and a
    // repeated write may come from another buffer address.
    SSL_set_mode(tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // SSL_do_handshake needs to know its side before the first call; this makes it the client.
    SSL_set_connect_state(tls.get());
    return tls;
}

// The error number of a failed TLS call, when the failure was the socket's.
std::optional<long> socketErrorOf(int sslError, int savedErrno) {
    // The callers set errno to 0 before the TLS call, so a value other than 0 belongs to that
    // call. Without one the failure has no number, and socketFailure uses its fallback.
    if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
        return savedErrno;
    }
    return std::nullopt;
}

// --- reply reader ---------------------------------------------------------------------------

using ReaderOutcome = std::variant<SiteHttpObservation, Kind>;

// The status code of `line` when it is a status line of HTTP/1.0 or 1.1 with a code from 100
// to 599 followed by a space or nothing.
std::optional<qint64> statusCodeOf(const QString& line) {
    constexpr qsizetype kCodeEnd = 12;  // "HTTP/1.1 200"
    if (line.size() < kCodeEnd || !line.startsWith(QLatin1String("HTTP/1.")) ||
        (line[7] != QLatin1Char('0') && line[7] != QLatin1Char('1')) ||
        line[8] != QLatin1Char(' ')) {
        return std::nullopt;
    }
    const auto digit = [&line](qsizetype at, char low, char high) {
        return line[at] >= QLatin1Char(low) && line[at] <= QLatin1Char(high);
    };
    // The digits sit at indexes 9 to 11. "HTTP/1.1 204" passes with nothing after it, while
    // "HTTP/1.1 2000" fails because index 12 holds a digit instead of a space.
    if (!digit(9, '1', '5') || !digit(10, '0', '9') || !digit(11, '0', '9') ||
        (line.size() > kCodeEnd && line[kCodeEnd] != QLatin1Char(' '))) {
        return std::nullopt;
    }
    return line.mid(9, 3).toLongLong();
}

// Ends the scheme's chance and the authority of a URI reference.
bool isDelimiter(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#');
}

// The host a Location value names once resolved against https://host/, normalised; none for a
// scheme other than http(s), a malformed reference or a host the normalisation refuses.
std::optional<QString> locationHost(const QString& reference, const QString& checkedHost) {
    // Whitespace around the value is already trimmed by the caller, so a space or control
    // character found here is inside the reference.
    if (std::ranges::any_of(reference,
                            [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7f; })) {
        return std::nullopt;
    }
    QStringView rest(reference);
    bool hasScheme = false;
    const qsizetype colon = reference.indexOf(QLatin1Char(':'));
    // Equals the length of the reference when there is no delimiter, so the comparison with the
    // colon still works.
    const qsizetype delimiter = std::ranges::find_if(reference, isDelimiter) - reference.begin();
    static const QRegularExpression schemeSyntax(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*")));
    // A colon counts as the end of a scheme only before the first delimiter. In "/a:b" it belongs
    // to the path, so the reference is relative and keeps the checked host.
    if (colon > 0 && colon < delimiter && schemeSyntax.match(reference.left(colon)).hasMatch()) {
        const QString scheme = reference.left(colon).toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            return std::nullopt;
        }
        hasScheme = true;
        rest = rest.mid(colon + 1);
    }
    if (!rest.startsWith(QLatin1String("//"))) {
        // Without an authority the reference keeps the base's host; with a scheme it has none.
        return hasScheme ? std::nullopt : std::optional(checkedHost);
    }
    QStringView authority = rest.mid(2);
    authority = authority.left(std::ranges::find_if(authority, isDelimiter) - authority.begin());
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
    if (portColon >= 0 && !std::ranges::all_of(authority.mid(portColon + 1), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        })) {
        return std::nullopt;
    }
    // Puts the name in the same form as the host under check, so the two can be compared. A
    // refused name means no redirect host, not a failed check.
    try {
        return normalizeSiteDiagnosticHost(
            authority.left(portColon < 0 ? authority.size() : portColon).toString());
    } catch (const SiteDiagnosticInputException&) {
        return std::nullopt;
    }
}

// The redirect host of a 3xx reply's header lines (after the status line): the first line whose
// name, as written, is "location" in any case decides.
std::optional<QString> redirectHostOf(const QStringList& lines, const QString& checkedHost) {
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(QLatin1Char(':'));
        // Skips lines without a colon or with nothing before it. The name is compared untrimmed,
        // so "Location :" with a space before the colon is passed over.
        if (colon < 1 ||
            lines[i].left(colon).compare(QLatin1String("location"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        // Returns even when the host comes out as none, so a later Location line is not consulted.
        return locationHost(lines[i].mid(colon + 1).trimmed(), checkedHost);
    }
    return std::nullopt;
}

// Reads a reply's header block byte by byte from chunks of any size; the same bytes give the
// same outcome however they are split.
class HeaderReader {
public:
    explicit HeaderReader(QString host) : m_host(std::move(host)) {}

    // The outcome once the bytes fed so far settle it.
    std::optional<ReaderOutcome> feed(QByteArrayView chunk) {
        for (const char byte : chunk) {
            // Interim replies count too: a server cannot stretch the read past the limit.
            if (++m_received > kMaxHeaderBytes) {
                return Kind::responseHeadersTooLarge;
            }
            m_buffer.append(byte);
            if (m_buffer.size() < 4 || !m_buffer.endsWith("\r\n\r\n")) {
                continue;
            }
            // A final reply or a bad block ends the read here, and the rest of the chunk is
            // ignored. An interim reply gives no outcome, and the loop goes on with the next byte.
            if (auto outcome = endOfBlock()) {
                return outcome;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<ReaderOutcome> endOfBlock() {
        // Latin-1 turns each byte into one character, so no header byte can make the conversion
        // fail.
        const QStringList lines = QString::fromLatin1(m_buffer).split(QStringLiteral("\r\n"));
        const auto code = statusCodeOf(lines.first());
        // 101 would switch the connection to another protocol, which the request never asked for,
        // so it is refused instead of skipped like other 1xx codes.
        if (!code || *code == 101) {
            return Kind::invalidHttpResponse;
        }
        if (*code < 200) {
            if (++m_interim > kMaxInterimReplies) {
                return Kind::invalidHttpResponse;
            }
            // The next reply starts with an empty buffer, while the byte and reply counts carry
            // on.
            m_buffer.clear();
            return std::nullopt;
        }
        SiteHttpObservation observation{*code};
        // Other codes leave the redirect host unset even if a Location header is present.
        if (*code >= 300 && *code <= 399) {
            observation.redirectHost = redirectHostOf(lines, m_host);
        }
        return observation;
    }

    QString m_host;
    QByteArray m_buffer;
    qint64 m_received = 0;
    int m_interim = 0;
};

// A connection attempt that did not finish within its limit.
class AttemptTimedOut : public AppError {
public:
    using AppError::AppError;
    // A type of its own lets connect() report a timeout instead of looking for a socket error
    // number.
    std::string_view kindName() const override { return "AttemptTimedOut"; }
};

// Builds the address structure connect() needs, choosing the family by the byte count: 4 or 16.
// Any other length returns false and leaves the length unset.
bool fillSocketAddress(const SiteDiagnosticAddress& address, sockaddr_storage& storage,
                       socklen_t& length) {
    std::memset(&storage, 0, sizeof(storage));
    if (address.bytes.size() == 4) {
        auto* ip = reinterpret_cast<sockaddr_in*>(&storage);
        ip->sin_family = AF_INET;
        // The port is held as a host number and has to be swapped to network order; the address
        // bytes are already in it and are copied as they are.
        ip->sin_port = htons(address.port);
        std::memcpy(&ip->sin_addr, address.bytes.constData(), 4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.bytes.size() == 16) {
        auto* ip = reinterpret_cast<sockaddr_in6*>(&storage);
        ip->sin6_family = AF_INET6;
        ip->sin6_port = htons(address.port);
        std::memcpy(&ip->sin6_addr, address.bytes.constData(), 16);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

// --- free functions -------------------------------------------------------------------------

std::optional<SiteDiagnosticErrorKind> siteDiagnosticAddressRestriction(QByteArrayView address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address.data());
    if (address.size() == 4) {
        return firstRange(bytes, kIpv4Ranges);
    }
    // The IPv6 checks below read up to 16 bytes, so any other length has to be refused first.
    if (address.size() != 16) {
        return Kind::unsupportedAddress;
    }
    if (isIpv4Mapped(bytes)) {
        return firstRange(bytes + 12, kIpv4Ranges);
    }
    // Keeps only addresses whose top three bits are 001, that is a first byte from 0x20 to 0x3f.
    // ::1 and fe80:: both end here.
    if ((bytes[0] & 0xe0) != 0x20) {
        return Kind::unsupportedAddress;
    }
    return firstRange(bytes, kIpv6Ranges);
}

// Translates an error number into a kind. Numbers outside the list, or none at all, give the
// caller's fallback: 111 becomes connectionRefused whichever step failed, while an unlisted number
// becomes tcpFailed in connect() and a TLS failure in secure().
SiteDiagnosticErrorKind socketFailure(std::optional<long> errorNumber,
                                      SiteDiagnosticErrorKind fallback) {
    if (!errorNumber) {
        return fallback;
    }
    switch (*errorNumber) {
        case 50:
        case 51:
        case 100:
        case 101:
        case 10050:
        case 10051:
            return Kind::networkUnavailable;
        case 61:
        case 111:
        case 10061:
            return Kind::connectionRefused;
        case 65:
        case 113:
        case 10065:
            return Kind::destinationUnreachable;
        default:
            return fallback;
    }
}

std::vector<SiteDiagnosticAddress> siteDiagnosticCandidates(
    const std::vector<SiteDiagnosticAddress>& addresses) {
    if (addresses.empty()) {
        return {};
    }
    // The family of the resolver's first address leads, so its preference is kept.
    const bool primaryIsIpv6 = addresses.front().isIpv6();
    std::vector<SiteDiagnosticAddress> primary;
    std::vector<SiteDiagnosticAddress> other;
    for (const auto& address : addresses) {
        (address.isIpv6() == primaryIsIpv6 ? primary : other).push_back(address);
    }
    std::vector<SiteDiagnosticAddress> candidates;
    const auto limit = IoSiteDiagnosticSession::kMaxCandidates;
    // Takes turns between the families so that one that does not work cannot use up all attempts.
    // Answers A6, B6, A4 are tried as A6, A4, B6, as far as the limit allows. When one family runs
    // out, the other fills the remaining places in order.
    for (std::size_t i = 0; i < limit && candidates.size() < limit; ++i) {
        if (i < primary.size()) {
            candidates.push_back(primary[i]);
        }
        if (i < other.size() && candidates.size() < limit) {
            candidates.push_back(other[i]);
        }
    }
    return candidates;
}

// Bridges the chunk stream to a single result: the first of a settled reader, a stream error or
// the stream's end decides, and later events are ignored.
QCoro::Task<SiteHttpObservation> readSiteDiagnosticHttpHeaders(Stream<QByteArray> chunks,
                                                               QString host) {
    struct State {
        explicit State(QString checked) : reader(std::move(checked)) {}
        HeaderReader reader;
        Completer<SiteHttpObservation> result;
        Subscription subscription;
        bool settled = false;

        void settle(const ReaderOutcome& outcome) {
            if (settled) {
                return;
            }
            settled = true;
            if (const auto* observation = std::get_if<SiteHttpObservation>(&outcome)) {
                result.complete(*observation);
            } else {
                result.fail(SiteDiagnosticFailure(std::get<Kind>(outcome)));
            }
            // Tells the source to stop, so no more is read from the connection once the headers
            // are in. If listen() has not returned yet, this subscription is still empty, and the
            // check after listen() does the cancelling.
            subscription.cancel();
        }
    };
    const auto state = std::make_shared<State>(std::move(host));
    // The state owns the subscription, so callbacks holding the state strongly could keep each
    // other alive. The coroutine's own pointer keeps it alive while it waits.
    const std::weak_ptr<State> weak = state;
    Subscription subscription = chunks.listen(
        [weak](const QByteArray& chunk) {
            const auto live = weak.lock();
            if (!live || live->settled) {
                return;
            }
            if (auto outcome = live->reader.feed(chunk)) {
                live->settle(*outcome);
            }
        },
        [weak](const ErrorPtr&) {
            if (const auto live = weak.lock()) {
                live->settle(Kind::httpFailed);
            }
        },
        [weak]() {
            if (const auto live = weak.lock()) {
                // Reached only if the stream ends before the reader has an outcome, so a reply cut
                // off inside its headers is not taken for an answer.
                live->settle(Kind::connectionClosed);
            }
        });
    // The stream may already have delivered its outcome during listen(), for example when the
    // connection is gone at the start.
    if (state->settled) {
        subscription.cancel();
    } else {
        state->subscription = std::move(subscription);
    }
    co_return co_await state->result.future();
}

std::size_t siteDiagnosticLookupsRunning() {
    return g_lookupsRunning.load();
}

// --- session --------------------------------------------------------------------------------

// A socket of the session and the readiness events its operations wait for, one waiter per
// direction, each called once. Closing drops the notifiers before the descriptor, so no event
// arrives for a closed (or already reused) descriptor.
class IoSiteDiagnosticSession::Socket {
public:
    // Takes over the descriptor, which must not be closed elsewhere.
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        m_read.reset();
        m_write.reset();
        ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return m_fd; }

    // Sets the waiter for one direction, replacing one still waiting there. The notifier is made
    // on first use, then only switched on and off.
    void watch(Direction direction, std::function<void()> onReady) {
        const bool writing = direction == Direction::write;
        auto& notifier = writing ? m_write : m_read;
        (writing ? m_onWrite : m_onRead) = std::move(onReady);
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(
                m_fd, writing ? QSocketNotifier::Write : QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                             [this, direction]() { fire(direction); });
        }
        notifier->setEnabled(true);
    }

    // Drops both waiters but keeps the notifiers and the descriptor, so the connection can be
    // watched again.
    void unwatch() {
        for (auto* notifier : {m_read.get(), m_write.get()}) {
            if (notifier != nullptr) {
                notifier->setEnabled(false);
            }
        }
        m_onRead = nullptr;
        m_onWrite = nullptr;
    }

    // The outcome of a non-blocking connect: 0 when connected, else its error number.
    int connectError() const {
        // SO_ERROR holds the result of a connect that finished in the background; reading it also
        // clears it, so it can be asked only once.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return errno;
        }
        return error;
    }

private:
    void fire(Direction direction) {
        const bool writing = direction == Direction::write;
        (writing ? m_write : m_read)->setEnabled(false);
        // Taken out of its slot before the call, so the waiter can register the next one through
        // watch() without destroying itself while it runs.
        auto onReady = std::exchange(writing ? m_onWrite : m_onRead, nullptr);
        if (onReady) {
            onReady();
        }
    }

    int m_fd;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    std::function<void()> m_onRead;
    std::function<void()> m_onWrite;
};

// One connection attempt: its socket until it is settled, and its outcome (connected, a socket
// error, its limit passed, or aborted by a cancel).
struct IoSiteDiagnosticSession::Attempt {
    std::unique_ptr<Socket> socket;
    Completer<void> outcome;
    Timer limit;

    // Used by cancel() for a connection still being made. The waiting connect() resumes with the
    // cancelled kind, and closing the socket drops its waiter.
    void abort() {
        outcome.fail(SiteDiagnosticFailure(Kind::cancelled));
        limit.cancel();
        socket.reset();
    }
};

// The request written and the reply read on the TLS connection, for one listener. Reads and
// writes follow the socket's readiness; the connection itself stays the session's.
struct IoSiteDiagnosticSession::Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(std::weak_ptr<IoSiteDiagnosticSession> owner, SinkPtr<QByteArray> out,
             QByteArray bytes)
        : session(std::move(owner)), sink(std::move(out)), request(std::move(bytes)) {}

    std::weak_ptr<IoSiteDiagnosticSession> session;
    SinkPtr<QByteArray> sink;
    QByteArray request;
    // How much of the request TLS has accepted; it never passes the request's size, and equality
    // means that nothing is left to send.
    qsizetype written = 0;
    bool stopped = false;
    CancellationToken::Registration onCancel;

    void start(IoSiteDiagnosticSession& owner) {
        // The callbacks below hold the exchange weakly. The stream's canceller holds it strongly,
        // so it goes when the listener does.
        const std::weak_ptr<Exchange> weak = weak_from_this();
        // The session's cancel closes the connection; the listener hears of it as an error.
        onCancel = owner.m_cancel.token().onCancel([weak]() {
            if (const auto live = weak.lock()) {
                live->fail(ErrorPtr::make(SiteDiagnosticFailure(Kind::cancelled)));
            }
        });
        // The cancel callback may already have run while it was being registered; the exchange is
        // over then, and no waiter may be set.
        if (stopped) {
            return;
        }
        watchWrite(owner);
        watchRead(owner);
        // TLS may hold reply bytes already, which no socket event would announce.
        postToMainThread([weak]() {
            if (const auto live = weak.lock()) {
                live->readable();
            }
        });
    }

    void watchRead(IoSiteDiagnosticSession& owner) {
        owner.m_tcp->watch(Direction::read, [weak = weak_from_this()]() {
            if (const auto live = weak.lock()) {
                live->readable();
            }
        });
    }

    void watchWrite(IoSiteDiagnosticSession& owner) {
        // A connected socket is nearly always writable, so watching it with nothing left to send
        // would wake the event loop again and again.
        if (written >= request.size()) {
            return;
        }
        owner.m_tcp->watch(Direction::write, [weak = weak_from_this()]() {
            if (const auto live = weak.lock()) {
                live->writable();
            }
        });
    }

    // The session's TLS connection while this exchange may still use it.
    IoSiteDiagnosticSession* connection() const {
        if (stopped) {
            return nullptr;
        }
        // Looked up anew for each use, since the session may have been cancelled or freed between
        // two events.
        const auto owner = session.lock();
        return owner && owner->m_tls && owner->m_tcp ? owner.get() : nullptr;
    }

    void writable() {
        // Keeps the exchange alive through the call: telling the listener of a failure can make it
        // drop the canceller, and with it the last other reference.
        const auto keep = shared_from_this();
        auto* owner = connection();
        if (owner == nullptr) {
            return;
        }
        // SSL_get_error looks at both the error queue and errno, so whatever earlier calls left
        // there is cleared first.
        ERR_clear_error();
        errno = 0;
        const int sent = SSL_write(owner->m_tls.get(), request.constData() + written,
                                   static_cast<int>(request.size() - written));
        if (sent > 0) {
            // After a partial write the next part waits for the socket again; once everything is
            // sent, watchWrite() sets nothing.
            written += sent;
            watchWrite(*owner);
            return;
        }
        settleFailed(owner, sent, Direction::write);
    }

    void readable() {
        const auto keep = shared_from_this();
        QByteArray buffer(kReadSize, Qt::Uninitialized);
        // Reads until TLS has no more to give, because bytes it has already decrypted raise no
        // socket event. The connection is checked again each round: a chunk may complete the
        // headers, and the listener then stops the exchange.
        while (auto* owner = connection()) {
            ERR_clear_error();
            errno = 0;
            const int read = SSL_read(owner->m_tls.get(), buffer.data(), kReadSize);
            if (read > 0) {
                sink->add(buffer.left(read));
                continue;
            }
            settleFailed(owner, read, Direction::read);
            return;
        }
    }

    // After a TLS call that moved nothing: wait for the socket, or end the stream. A write that
    // wants to read is tried again once reading made progress.
    void settleFailed(IoSiteDiagnosticSession* owner, int result, Direction direction) {
        const bool reading = direction == Direction::read;
        // Taken before any other call can change it.
        const int savedErrno = errno;
        const int error = SSL_get_error(owner->m_tls.get(), result);
        switch (error) {
            case SSL_ERROR_WANT_READ:
                watchRead(*owner);
                if (reading) {
                    // Reading may have been what a blocked write was waiting for, so the rest of
                    // the request gets another try. With nothing left to send this does nothing.
                    watchWrite(*owner);
                }
                return;
            case SSL_ERROR_WANT_WRITE:
                if (!reading) {
                    watchWrite(*owner);
                    return;
                }
                // A read that needs to write first shares the single write waiter with the
                // request, so this one serves both: it continues the request, then the read.
                owner->m_tcp->watch(Direction::write, [weak = weak_from_this()]() {
                    if (const auto live = weak.lock()) {
                        live->writable();
                        live->readable();
                    }
                });
                return;
            case SSL_ERROR_ZERO_RETURN:
                // The peer ended the stream in an orderly way. An end without close_notify arrives
                // here too, because of the option set on the context.
                finish();
                return;
            default:
                ERR_clear_error();
                fail(ErrorPtr::make(SocketException(QStringLiteral("the site's connection failed"),
                                                    socketErrorOf(error, savedErrno))));
        }
    }

    void finish() {
        const auto keep = shared_from_this();
        if (stopped) {
            return;
        }
        sink->close();
        stop();
    }

    void fail(const ErrorPtr& error) {
        const auto keep = shared_from_this();
        if (stopped) {
            return;
        }
        // The error goes out before the close, so the listener settles on it and not on the end of
        // the stream.
        sink->addError(error);
        sink->close();
        stop();
    }

    // Common to a normal end, a failure and the listener's cancel. It marks the exchange as over
    // and removes its waiters, but the connection stays open, as it belongs to the session.
    void stop() {
        stopped = true;
        onCancel.reset();
        if (const auto owner = session.lock(); owner && owner->m_tcp) {
            owner->m_tcp->unwatch();
        }
    }
};

IoSiteDiagnosticSession::IoSiteDiagnosticSession(
    QString host, Scheduler& scheduler, std::shared_ptr<const SiteDiagnosticTestRoute> route)
    : m_host(std::move(host)),
      m_scheduler(scheduler),
      m_route(std::move(route)),
      m_tls(nullptr, &SSL_free) {}

IoSiteDiagnosticSession::~IoSiteDiagnosticSession() = default;

// Called at the start of a step and after waits, since cancel() frees the connection and the
// addresses while a step is suspended.
void IoSiteDiagnosticSession::throwIfCancelled() const {
    if (m_cancelled) {
        fail(Kind::cancelled);
    }
}

// HEAD asks for headers without a body, and Connection: close has the server end the connection
// after this one reply.
QByteArray IoSiteDiagnosticSession::rootRequest(const QString& host) {
    return QByteArrayLiteral("HEAD / HTTP/1.1\r\nHost: ") + host.toLatin1() +
           QByteArrayLiteral(
               "\r\nUser-Agent: QuilVPN-Diagnostic/1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

QCoro::Task<std::vector<SiteDiagnosticAddress>> IoSiteDiagnosticSession::lookUp() {
    const auto lookup = std::make_shared<Lookup>();
    Completer<void> answered;
    // Declared after the lookup, so it is destroyed first and never watches a descriptor that is
    // already closed.
    QSocketNotifier notice(lookup->signal(), QSocketNotifier::Read);
    QObject::connect(&notice, &QSocketNotifier::activated, &notice, [answered, &notice]() mutable {
        // The event fd stays readable after the signal, so without this the notifier would fire
        // over and over.
        notice.setEnabled(false);
        answered.complete();
    });
    // A cancel ends the wait but not the thread, which finishes in the background and stores its
    // result in the shared lookup.
    const auto registration = m_cancel.token().onCancel(
        [answered]() mutable { answered.fail(SiteDiagnosticFailure(Kind::cancelled)); });
    startLookup(lookup, m_host);
    co_await answered.future();
    throwIfCancelled();
    co_return lookup->answer();
}

QCoro::Task<qint64> IoSiteDiagnosticSession::resolve() {
    // Holds the session until the coroutine ends, so the caller may drop it during a wait.
    const auto self = shared_from_this();
    throwIfCancelled();
    // The route answers only for its own host; any other name goes to the real resolver and gets
    // no loopback exemption.
    const bool routed = m_route && m_route->host == m_host;
    std::vector<SiteDiagnosticAddress> addresses;
    if (routed) {
        addresses = m_route->answer;
    } else {
        addresses = co_await lookUp();
    }
    throwIfCancelled();
    if (addresses.empty()) {
        fail(Kind::dnsFailed);
    }
    if (addresses.size() > kMaxAddresses) {
        fail(Kind::unsupportedAddress);
    }
    // One refused address fails the whole answer, even beside acceptable ones, so connect() has
    // only addresses that passed this loop.
    for (const auto& address : addresses) {
        if (routed && isLoopback(address.bytes)) {
            continue;
        }
        if (const auto refused = siteDiagnosticAddressRestriction(address.bytes)) {
            fail(*refused);
        }
    }
    // Stored only after all checks, so a failed lookup leaves connect() without new addresses.
    m_addresses = std::move(addresses);
    co_return static_cast<qint64>(m_addresses.size());
}

// Starts a connection without waiting for it. Failures are put into the outcome instead of being
// thrown, so connect() handles an attempt that fails at once just like one that fails later.
std::shared_ptr<IoSiteDiagnosticSession::Attempt> IoSiteDiagnosticSession::startAttempt(
    const SiteDiagnosticAddress& address) {
    auto attempt = std::make_shared<Attempt>();
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!fillSocketAddress(address, storage, length)) {
        attempt->outcome.fail(SiteDiagnosticFailure(Kind::tcpFailed));
        return attempt;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        attempt->outcome.fail(SocketException(QStringLiteral("cannot open a socket"), errno));
        return attempt;
    }
    attempt->socket = std::make_unique<Socket>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
        attempt->outcome.complete();
        return attempt;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connection also
    // goes on in the background, so both wait for the socket to become writable.
    if (errno != EINPROGRESS && errno != EINTR) {
        attempt->outcome.fail(SocketException(QStringLiteral("cannot connect"), errno));
        return attempt;
    }
    Socket* socket = attempt->socket.get();
    // The plain pointer is valid because the socket itself owns this waiter. Capturing the attempt
    // instead would make a cycle, as the attempt owns the socket.
    attempt->socket->watch(Direction::write, [socket, outcome = attempt->outcome]() mutable {
        const int error = socket->connectError();
        if (error == 0) {
            outcome.complete();
        } else {
            outcome.fail(SocketException(QStringLiteral("cannot connect"), error));
        }
    });
    attempt->limit = m_scheduler.singleShot(kAttemptLimit, [outcome = attempt->outcome]() mutable {
        outcome.fail(AttemptTimedOut(QStringLiteral("no connection within the attempt's limit")));
    });
    return attempt;
}

QCoro::Task<void> IoSiteDiagnosticSession::connect() {
    const auto self = shared_from_this();
    throwIfCancelled();
    if (m_addresses.empty()) {
        fail(Kind::dnsFailed);
    }
    // Only the last failure is reported: a refused first address followed by one that timed out
    // gives a timeout.
    Kind lastFailure = Kind::tcpFailed;
    for (const auto& candidate : siteDiagnosticCandidates(m_addresses)) {
        throwIfCancelled();
        const auto attempt = startAttempt(candidate);
        // Lets cancel() reach the attempt while this coroutine is suspended.
        m_pending = attempt;
        ErrorPtr failure;
        try {
            co_await attempt->outcome.future();
        } catch (...) {
            // Kept and handled after the block, so success and failure go through the same
            // clean-up.
            failure = ErrorPtr::current();
        }
        // Settle the attempt: whatever is still connecting is dropped with its socket.
        attempt->limit.cancel();
        auto socket = std::move(attempt->socket);
        // After a cancel this is already empty, because cancel() takes the pending attempt out
        // itself.
        if (m_pending == attempt) {
            m_pending.reset();
        }
        if (!failure) {
            if (m_cancelled || !socket) {
                // Arrived after the session was cancelled: closed on arrival.
                fail(Kind::cancelled);
            }
            m_tcp = std::move(socket);
            co_return;
        }
        // Closes the failed socket before the next address is tried, so at most one attempt is
        // open at a time.
        socket.reset();
        if (failure.as<AttemptTimedOut>() != nullptr) {
            lastFailure = Kind::timeout;
        } else if (failure.as<SocketException>() != nullptr) {
            lastFailure = socketFailure(failure->osErrorNumber(), Kind::tcpFailed);
        } else {
            // Neither a timeout nor a socket error, such as the cancelled kind from abort():
            // trying further addresses would be wrong, so it ends the step.
            failure.rethrow();
        }
    }
    fail(lastFailure);
}

// Waits once for the connection to become readable or writable, or for a cancel. It needs an open
// m_tcp, so callers check for a cancel first.
QCoro::Task<void> IoSiteDiagnosticSession::ready(Direction direction) {
    Completer<void> ready;
    m_tcp->watch(direction, [ready]() mutable { ready.complete(); });
    const auto registration = m_cancel.token().onCancel(
        [ready]() mutable { ready.fail(SiteDiagnosticFailure(Kind::cancelled)); });
    co_await ready.future();
    throwIfCancelled();
}

QCoro::Task<void> IoSiteDiagnosticSession::secure() {
    const auto self = shared_from_this();
    throwIfCancelled();
    if (!m_tcp) {
        fail(Kind::tcpFailed);
    }
    // Held here until the handshake ends: a cancel meanwhile closes the socket under it, and the
    // unwinding frees it unused.
    SslPtr tls = newTlsClient(m_tcp->fd(), m_host, m_route ? m_route->extraCaPem : QByteArray());
    while (true) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(tls.get());
        if (result == 1) {
            break;
        }
        const int savedErrno = errno;
        const int error = SSL_get_error(tls.get(), result);
        // Cleared only after SSL_get_error has looked at the queue.
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The direction comes from TLS, not from the phase of the handshake. On a cancel this
            // throws, so the loop never touches the closed descriptor again.
            co_await ready(error == SSL_ERROR_WANT_WRITE ? Direction::write : Direction::read);
            continue;
        }
        throw SiteDiagnosticFailure(socketFailure(socketErrorOf(error, savedErrno),
                                                  Kind::tlsVerificationOrHandshakeFailed));
    }
    throwIfCancelled();
    // Set only after a completed, verified handshake, so requestRoot() can take its presence as
    // proof of one.
    m_tls = std::move(tls);
}

Stream<QByteArray> IoSiteDiagnosticSession::exchangeHeaders(QByteArray request) {
    const std::weak_ptr<IoSiteDiagnosticSession> weak = weak_from_this();
    // Nothing is sent until someone listens; the function then runs and checks the connection as
    // it is at that moment.
    return Stream<QByteArray>(
        [weak, request](SinkPtr<QByteArray> sink) -> Stream<QByteArray>::Canceller {
            const auto owner = weak.lock();
            if (!owner || !owner->m_tls || !owner->m_tcp) {
                sink->addError(SocketException(QStringLiteral("the site's connection is closed"),
                                               std::nullopt));
                sink->close();
                return {};
            }
            auto exchange = std::make_shared<Exchange>(weak, std::move(sink), request);
            exchange->start(*owner);
            // The canceller owns the exchange and keeps it alive for as long as the listener may
            // still cancel.
            return [exchange]() { exchange->stop(); };
        });
}

QCoro::Task<SiteHttpObservation> IoSiteDiagnosticSession::requestRoot() {
    const auto self = shared_from_this();
    throwIfCancelled();
    if (!m_tls) {
        fail(Kind::tlsVerificationOrHandshakeFailed);
    }
    ErrorPtr failure;
    SiteHttpObservation observation;
    try {
        observation =
            co_await readSiteDiagnosticHttpHeaders(exchangeHeaders(rootRequest(m_host)), m_host);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Checked before the failure is passed on: a cancel reaches the reader as a stream error and
    // comes back as httpFailed, but the caller should get the cancelled kind.
    throwIfCancelled();
    if (failure) {
        failure.rethrow();
    }
    co_return observation;
}

void IoSiteDiagnosticSession::cancel() {
    // Set before anything is woken, so a coroutine that resumes during the calls below already
    // sees the cancel.
    m_cancelled = true;
    // Waiting operations fail now; the engine has stopped waiting for them anyway.
    m_cancel.cancel();
    if (const auto pending = std::exchange(m_pending, nullptr)) {
        pending->abort();
    }
    // TLS goes before the socket, because its BIO still refers to the descriptor that the next
    // line closes.
    m_tls.reset();
    m_tcp.reset();
    m_addresses.clear();
}

// --- transport ------------------------------------------------------------------------------

IoSiteDiagnosticTransport::IoSiteDiagnosticTransport(Scheduler& scheduler)
    : m_scheduler(scheduler) {}

std::shared_ptr<IoSiteDiagnosticTransport> IoSiteDiagnosticTransport::withTestRoute(
    Scheduler& scheduler, SiteDiagnosticTestRoute route) {
    auto transport = std::make_shared<IoSiteDiagnosticTransport>(scheduler);
    // Sessions share this one constant route. A transport made without it hands them a null
    // pointer, which they take as no route.
    transport->m_route = std::make_shared<const SiteDiagnosticTestRoute>(std::move(route));
    return transport;
}

// Each check gets a session of its own, so cancelling one leaves the others running.
std::shared_ptr<SiteDiagnosticSession> IoSiteDiagnosticTransport::open(const QString& host) {
    return std::make_shared<IoSiteDiagnosticSession>(host, m_scheduler, m_route);
}

}  // namespace quil
