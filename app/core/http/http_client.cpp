#include "app/core/http/http_client.h"

#include "app/core/async/shared_future.h"
#include "app/core/http/http_error.h"
#include "app/core/logging/logger.h"
#include "app/core/time/clock.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <map>
#include <mutex>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HttpClient"), LoggerGroup::infrastructure);
    return instance;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one attempt through one proxy choice gave.
struct Attempt {
    HttpResponse response;
    ErrorPtr error;
    bool proxyUnreachable = false;
};

// Names the origin without its path or query, which may carry tokens.
QString originOf(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return QStringLiteral("<invalid URL>");
    }
    return parsed.port() >= 0 ? parsed.host() + QLatin1Char(':') + QString::number(parsed.port())
                              : parsed.host();
}

bool hasHeader(const HttpHeaders& headers, QByteArrayView name) {
    return std::ranges::any_of(headers, [name](const HttpHeader& header) {
        return name.compare(header.name, Qt::CaseInsensitive) == 0;
    });
}

// How much of a streamed body may wait for its reader before the transfer pauses.
constexpr std::size_t kMostUnreadBytes = 1 << 20;

QString durationText(Duration limit) {
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

// The authorities a connection verifies against: the system's and a client's extra ones, read
// once for the process per set of extra ones and shared by every connection (OpenSSL keeps a
// store's count of users and reads it under its own lock). Reading the system's bundle costs
// OpenSSL tens of milliseconds, which curl would spend again on every connection: its own cache
// lives in one multi handle, and it stays off where a folder of authorities is configured, as on
// Debian. Null when the extra PEM holds no certificate or the store can't be made.
X509_STORE* sharedTrustStore(const QByteArray& extraCaPem) {
    static std::mutex mutex;
    // Made on first use and kept for the process: every later connection takes a reference.
    static auto* stores = new std::map<QByteArray, X509_STORE*>;
    const std::lock_guard lock(mutex);
    X509_STORE*& store = (*stores)[extraCaPem];
    if (store == nullptr) {
        X509_STORE* made = X509_STORE_new();
        bool ok = made != nullptr && X509_STORE_set_default_paths(made) == 1;
        if (ok && !extraCaPem.isEmpty()) {
            BIO* bio = BIO_new_mem_buf(extraCaPem.constData(), static_cast<int>(extraCaPem.size()));
            int added = 0;
            while (bio != nullptr) {
                X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                if (cert == nullptr) {
                    break;
                }
                added += X509_STORE_add_cert(made, cert) == 1 ? 1 : 0;
                X509_free(cert);
            }
            BIO_free(bio);
            ok = added > 0;
        }
        ERR_clear_error();
        if (!ok) {
            X509_STORE_free(made);
            stores->erase(extraCaPem);
            return nullptr;
        }
        store = made;
    }
    X509_STORE_up_ref(store);
    return store;
}

// Puts the shared store in place of the one curl made for the connection (empty: it is told to
// read no file or folder of authorities itself).
CURLcode useSharedTrustStore(CURL*, void* sslContext, void* pem) {
    X509_STORE* store = sharedTrustStore(*static_cast<const QByteArray*>(pem));
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    // Takes over the reference and releases the store it replaces.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

}  // namespace

// What an opened exchange shares with its transfer: the head, the chunks not yet read and how
// the exchange ended. The transfer fills it on the event loop; the reader drains it.
struct HttpStreamedResponse::Channel {
    std::weak_ptr<HttpClient::Engine> engine;
    std::uint64_t id = 0;
    HttpResponse head;
    std::deque<QByteArray> chunks;
    std::size_t unread = 0;
    bool ended = false;
    ErrorPtr error;  // what ended it; none for a complete body
    std::optional<Completer<Unit>> waiter;

    void push(QByteArrayView chunk) {
        chunks.emplace_back(chunk.data(), chunk.size());
        unread += static_cast<std::size_t>(chunk.size());
        wake();
    }
    // The first end counts.
    void end(ErrorPtr failure) {
        if (ended) {
            return;
        }
        ended = true;
        error = std::move(failure);
        wake();
    }
    void wake() {
        if (auto woken = std::exchange(waiter, std::nullopt)) {
            woken->complete();
        }
    }
};

// Owns the curl multi handle and every transfer in flight. Curl asks for socket watches and a
// timer through callbacks; Qt socket notifiers and one QTimer answer them, so transfers progress
// on the event loop without a thread of their own.
class HttpClient::Engine {
public:
    explicit Engine(HttpClientOptions options);
    ~Engine();

    // With a channel, the attempt completes at the final head and the body goes to the channel.
    SharedFuture<Attempt> start(const HttpRequest& request, const ProxyChoice& proxy,
                                HttpBodySink sink, std::shared_ptr<HttpStreamedResponse::Channel> channel = {});
    void closeAll();
    // Lets a transfer paused for its reader go on once the reader has caught up.
    void resume(std::uint64_t id);
    // Ends an opened exchange that its reader left.
    void endExchange(std::uint64_t id);
    bool isClosed() const { return m_closed; }
    std::size_t inFlight() const { return m_transfers.size(); }

private:
    struct Transfer;
    struct SocketWatch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    static int onSocketRequest(CURL*, curl_socket_t socket, int what, void* engine, void*);
    static int onTimerRequest(CURLM*, long timeoutMs, void* engine);
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* transfer);
    static size_t onBodyChunk(char* data, size_t size, size_t count, void* transfer);
    static int onConnected(void* transfer, char*, char*, int, int);

    void watchSocket(curl_socket_t socket, int what);
    void setNotifier(QSocketNotifier*& notifier, curl_socket_t socket, QSocketNotifier::Type type,
                     bool wanted);
    void drive(curl_socket_t socket, int events);
    void collectFinished();
    void headReceived(Transfer& transfer);
    void checkIdle(std::uint64_t id);
    // A scheduler timer that fails the transfer with a TimeoutException after `limit`; `pattern`
    // takes the origin and the limit.
    Timer armLimit(const Transfer& transfer, Duration limit, const QString& pattern);
    void abortById(std::uint64_t id, ErrorPtr error);
    void abort(Transfer& transfer, ErrorPtr error);
    void finish(std::uint64_t id, CURLcode code);
    ErrorPtr curlError(const Transfer& transfer, CURLcode code) const;
    bool configure(Transfer& transfer, const HttpRequest& request, const ProxyChoice& proxy);

    HttpClientOptions m_options;
    Clock& m_clock;
    Scheduler& m_scheduler;
    CURLM* m_multi = nullptr;
    QObject m_context;  // receiver of every queued call; dies with the engine
    QTimer m_curlTimer;
    std::map<curl_socket_t, SocketWatch> m_sockets;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> m_transfers;
    std::uint64_t m_nextId = 1;
    bool m_closed = false;
};

struct HttpClient::Engine::Transfer {
    Engine* engine = nullptr;
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    curl_slist* connectToList = nullptr;
    QByteArray body;
    char errorText[CURL_ERROR_SIZE] = {};
    Completer<Attempt> done;
    HttpResponse response;
    bool headComplete = false;
    bool viaProxy = false;
    bool paused = false;  // by the reader of an opened exchange, not by the peer
    HttpBodySink sink;
    std::shared_ptr<HttpStreamedResponse::Channel> channel;
    HttpLimits limits;
    std::size_t bodyBytes = 0;
    MonoTime lastActivity;
    ErrorPtr abortError;
    Timer connectTimer;
    bool connectTimedOut = false;
    Timer headTimer;
    Timer idleTimer;
    Timer totalTimer;
    CancellationToken::Registration cancelRegistration;

    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headerList);
        curl_slist_free_all(resolveList);
        curl_slist_free_all(connectToList);
    }
};

HttpClient::Engine::Engine(HttpClientOptions options)
    : m_options(std::move(options)),
      m_clock(m_options.clock != nullptr ? *m_options.clock : SystemClock::instance()),
      m_scheduler(m_options.scheduler != nullptr ? *m_options.scheduler : SystemClock::instance()) {
    initCurlOnce();
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocketRequest);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimerRequest);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_curlTimer.setSingleShot(true);
    QObject::connect(&m_curlTimer, &QTimer::timeout, &m_context,
                     [this]() { drive(CURL_SOCKET_TIMEOUT, 0); });
}

HttpClient::Engine::~Engine() {
    // Requests in flight hold the engine, so only opened exchanges remain here, ended by the
    // client's close; curl still needs its handles detached before the multi handle goes.
    for (auto& [id, transfer] : m_transfers) {
        curl_multi_remove_handle(m_multi, transfer->easy);
        if (transfer->channel) {
            transfer->channel->end(transfer->abortError ? transfer->abortError
                                                        : ErrorPtr::make(HttpException(HttpFailure::closed,
                                                                                       QStringLiteral("HTTP client closed by force"))));
        }
    }
    m_transfers.clear();
    curl_multi_cleanup(m_multi);
    for (auto& [socket, watch] : m_sockets) {
        delete watch.read;
        delete watch.write;
    }
}

int HttpClient::Engine::onSocketRequest(CURL*, curl_socket_t socket, int what, void* engine, void*) {
    static_cast<Engine*>(engine)->watchSocket(socket, what);
    return 0;
}

int HttpClient::Engine::onTimerRequest(CURLM*, long timeoutMs, void* engine) {
    auto& timer = static_cast<Engine*>(engine)->m_curlTimer;
    if (timeoutMs < 0) {
        timer.stop();
    } else {
        timer.start(static_cast<int>(timeoutMs));
    }
    return 0;
}

void HttpClient::Engine::watchSocket(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        auto found = m_sockets.find(socket);
        if (found == m_sockets.end()) {
            return;
        }
        // Curl may ask this from inside a notifier's own signal, so deletion waits for the loop.
        for (QSocketNotifier* notifier : {found->second.read, found->second.write}) {
            if (notifier != nullptr) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        m_sockets.erase(found);
        return;
    }
    auto& watch = m_sockets[socket];
    setNotifier(watch.read, socket, QSocketNotifier::Read, (what & CURL_POLL_IN) != 0);
    setNotifier(watch.write, socket, QSocketNotifier::Write, (what & CURL_POLL_OUT) != 0);
}

void HttpClient::Engine::setNotifier(QSocketNotifier*& notifier, curl_socket_t socket,
                                     QSocketNotifier::Type type, bool wanted) {
    if (notifier == nullptr) {
        if (!wanted) {
            return;
        }
        notifier = new QSocketNotifier(socket, type);
        const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        QObject::connect(notifier, &QSocketNotifier::activated, &m_context,
                         [this, socket, events]() { drive(socket, events); });
    }
    notifier->setEnabled(wanted);
}

void HttpClient::Engine::drive(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    collectFinished();
}

void HttpClient::Engine::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(transfer->id, message->data.result);
    }
}

size_t HttpClient::Engine::onHeaderLine(char* data, size_t size, size_t count, void* userData) {
    auto& transfer = *static_cast<Transfer*>(userData);
    const size_t length = size * count;
    if (transfer.abortError) {
        return 0;
    }
    QByteArray line(data, static_cast<qsizetype>(length));
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    auto& headers = transfer.response.headers;
    if (line.startsWith("HTTP/")) {
        // A new head: an interim 1xx response is replaced by the final one.
        headers.clear();
        transfer.headComplete = false;
    } else if (transfer.headComplete) {
        // Trailers after a chunked body are not part of the head.
    } else if (line.isEmpty()) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            transfer.response.statusCode = static_cast<int>(status);
            transfer.engine->headReceived(transfer);
        }
    } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().value += ' ' + line.trimmed();
    } else {
        const auto colon = line.indexOf(':');
        if (colon > 0) {
            headers.push_back({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    return length;
}

size_t HttpClient::Engine::onBodyChunk(char* data, size_t size, size_t count, void* userData) {
    auto& transfer = *static_cast<Transfer*>(userData);
    const size_t length = size * count;
    if (transfer.abortError) {
        return 0;
    }
    if (transfer.channel && transfer.channel->unread >= kMostUnreadBytes) {
        // Curl keeps this chunk and offers it again once the transfer is resumed.
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.lastActivity = transfer.engine->m_clock.monotonicNow();
    transfer.bodyBytes += length;
    if (transfer.limits.maxBodyBytes && transfer.bodyBytes > *transfer.limits.maxBodyBytes) {
        transfer.abortError = ErrorPtr::make(HttpException(
            HttpFailure::bodyTooLarge,
            QStringLiteral("response body from %1 exceeds %2 bytes")
                .arg(originOf(transfer.response.url))
                .arg(*transfer.limits.maxBodyBytes)));
        return 0;
    }
    const QByteArrayView chunk(data, static_cast<qsizetype>(length));
    if (transfer.channel) {
        transfer.channel->push(chunk);
        return length;
    }
    if (!transfer.sink) {
        transfer.response.body.append(chunk);
        return length;
    }
    // An exception must not unwind through curl's C frames; it ends the transfer instead.
    try {
        transfer.sink(transfer.response, chunk);
    } catch (...) {
        transfer.abortError = ErrorPtr::current();
        return 0;
    }
    return transfer.abortError ? 0 : length;
}

// Curl calls this once the connection, its proxy tunnel and TLS handshake included, is ready
// for the request, whether new or reused.
int HttpClient::Engine::onConnected(void* data, char*, char*, int, int) {
    static_cast<Transfer*>(data)->connectTimer.cancel();
    return CURL_PREREQFUNC_OK;
}

void HttpClient::Engine::headReceived(Transfer& transfer) {
    transfer.headComplete = true;
    transfer.headTimer.cancel();
    transfer.lastActivity = m_clock.monotonicNow();
    if (transfer.limits.idle) {
        const auto id = transfer.id;
        transfer.idleTimer = m_scheduler.singleShot(*transfer.limits.idle, [this, id]() { checkIdle(id); });
    }
    if (transfer.channel) {
        HttpResponse head = transfer.response;
        transfer.channel->head = head;
        transfer.done.complete(Attempt{.response = std::move(head)});
    }
}

void HttpClient::Engine::checkIdle(std::uint64_t id) {
    auto found = m_transfers.find(id);
    if (found == m_transfers.end()) {
        return;
    }
    auto& transfer = *found->second;
    const Duration limit = *transfer.limits.idle;
    if (transfer.paused) {
        // A reader that falls behind is not a silent peer.
        transfer.lastActivity = m_clock.monotonicNow();
    }
    const auto quiet = std::chrono::duration_cast<Duration>(m_clock.monotonicNow() - transfer.lastActivity);
    if (quiet >= limit) {
        abort(transfer, ErrorPtr::make(TimeoutException(
                            QStringLiteral("no data from %1 for %2")
                                .arg(originOf(transfer.response.url), durationText(limit)))));
        return;
    }
    transfer.idleTimer = m_scheduler.singleShot(limit - quiet, [this, id]() { checkIdle(id); });
}

Timer HttpClient::Engine::armLimit(const Transfer& transfer, Duration limit, const QString& pattern) {
    const QString message = pattern.arg(originOf(transfer.response.url), durationText(limit));
    return m_scheduler.singleShot(limit, [this, id = transfer.id, message]() {
        abortById(id, ErrorPtr::make(TimeoutException(message)));
    });
}

void HttpClient::Engine::abortById(std::uint64_t id, ErrorPtr error) {
    if (auto found = m_transfers.find(id); found != m_transfers.end()) {
        abort(*found->second, std::move(error));
    }
}

void HttpClient::Engine::abort(Transfer& transfer, ErrorPtr error) {
    if (!transfer.abortError) {
        transfer.abortError = std::move(error);
    }
    // Curl handles must not be removed from inside curl's callbacks, and this may be one (a sink
    // that cancels); the loop's next turn is always safe.
    QMetaObject::invokeMethod(
        &m_context, [this, id = transfer.id]() { finish(id, CURLE_ABORTED_BY_CALLBACK); },
        Qt::QueuedConnection);
}

void HttpClient::Engine::finish(std::uint64_t id, CURLcode code) {
    auto found = m_transfers.find(id);
    if (found == m_transfers.end()) {
        return;
    }
    auto transfer = std::move(found->second);
    m_transfers.erase(found);
    curl_multi_remove_handle(m_multi, transfer->easy);

    if (transfer->channel && transfer->headComplete) {
        // The attempt completed at the head; what follows belongs to the exchange.
        ErrorPtr failure = transfer->abortError;
        if (!failure && code != CURLE_OK) {
            failure = curlError(*transfer, code);
        }
        auto channel = transfer->channel;
        transfer.reset();
        channel->end(std::move(failure));
        return;
    }
    Attempt attempt;
    if (transfer->abortError) {
        attempt.error = transfer->abortError;
    } else if (code != CURLE_OK) {
        attempt.error = curlError(*transfer, code);
    } else {
        attempt.response = std::move(transfer->response);
    }
    if (attempt.error && transfer->viaProxy) {
        curl_off_t connectedAfter = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONNECT_TIME_T, &connectedAfter);
        attempt.proxyUnreachable =
            connectedAfter == 0 && (transfer->connectTimedOut || code == CURLE_COULDNT_CONNECT ||
                                    code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_OPERATION_TIMEDOUT);
    }
    if (transfer->channel) {
        // Only a failure before the head, or a success that never showed one, comes here.
        transfer->channel->head = attempt.response;
        transfer->channel->end(attempt.error);
    }
    auto done = transfer->done;
    transfer.reset();
    done.complete(std::move(attempt));
}

ErrorPtr HttpClient::Engine::curlError(const Transfer& transfer, CURLcode code) const {
    const QString detail = transfer.errorText[0] != '\0' ? QString::fromUtf8(transfer.errorText)
                                                        : QString::fromUtf8(curl_easy_strerror(code));
    const QString message = QStringLiteral("request to %1 failed: %2").arg(originOf(transfer.response.url), detail);
    long osError = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osError);
    const std::optional<long> errorNumber = osError != 0 ? std::optional(osError) : std::nullopt;
    long proxyStatus = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (transfer.viaProxy && proxyStatus != 0 && (proxyStatus < 200 || proxyStatus >= 300)) {
        return ErrorPtr::make(HttpException(
            HttpFailure::proxyRefused,
            QStringLiteral("proxy refused the tunnel to %1 (%2)").arg(originOf(transfer.response.url)).arg(proxyStatus),
            static_cast<int>(proxyStatus)));
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorPtr::make(HostLookupException(QStringLiteral("Failed host lookup: ") + message, errorNumber));
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorPtr::make(TimeoutException(message));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return ErrorPtr::make(HandshakeException(message));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
        return ErrorPtr::make(HttpException(HttpFailure::protocol, message));
    default:
        // Refused, reset, cut or unresolvable: the network failed.
        return ErrorPtr::make(SocketException(message, errorNumber));
    }
}

bool HttpClient::Engine::configure(Transfer& transfer, const HttpRequest& request,
                                   const ProxyChoice& proxy) {
    CURL* easy = transfer.easy;
    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The connect limit runs on the client's scheduler like every other limit (see start), so
    // curl keeps only its own far longer default.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBodyChunk);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    // An empty proxy (and an empty no-proxy list) keeps the environment's proxy variables out.
    const QByteArray proxyUrl = proxy.isDirect() ? QByteArray()
                                                 : QStringLiteral("http://%1:%2").arg(proxy.host).arg(proxy.port).toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    transfer.viaProxy = !proxy.isDirect();
    if (proxy.credentials && transfer.viaProxy) {
        // Curl copies both texts, so the transfer keeps no copy of the secret.
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.credentials->username.toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.credentials->password.toUtf8().constData());
    }

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT") {
        transfer.body = request.body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.constData());
    }

    // Curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    for (const auto& header : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const QByteArray line = header.value.isEmpty() ? header.name + ';' : header.name + ": " + header.value;
        transfer.headerList = curl_slist_append(transfer.headerList, line.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    if (!hasHeader(request.headers, "User-Agent") && !m_options.userAgent.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, m_options.userAgent.constData());
    }

    for (const auto& entry : m_options.resolve) {
        transfer.resolveList = curl_slist_append(transfer.resolveList, entry.toUtf8().constData());
    }
    if (transfer.resolveList != nullptr) {
        curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer.resolveList);
    }
    for (const auto& entry : m_options.connectTo) {
        transfer.connectToList = curl_slist_append(transfer.connectToList, entry.toUtf8().constData());
    }
    if (transfer.connectToList != nullptr) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connectToList);
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &useSharedTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &m_options.extraCaPem);
    return transfer.headerList != nullptr;
}

SharedFuture<Attempt> HttpClient::Engine::start(const HttpRequest& request, const ProxyChoice& proxy,
                                                HttpBodySink sink,
                                                std::shared_ptr<HttpStreamedResponse::Channel> channel) {
    auto transfer = std::make_unique<Transfer>();
    auto done = transfer->done;
    if (m_closed) {
        done.complete(Attempt{.error = ErrorPtr::make(HttpException(
                                  HttpFailure::closed, QStringLiteral("HTTP client is closed")))});
        return done.future();
    }
    transfer->engine = this;
    transfer->id = m_nextId++;
    transfer->sink = std::move(sink);
    transfer->channel = std::move(channel);
    transfer->limits = request.limits.value_or(m_options.limits);
    transfer->response.url = request.url;
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr || !configure(*transfer, request, proxy)) {
        done.complete(Attempt{.error = ErrorPtr::make(
                                  HttpException(HttpFailure::protocol, QStringLiteral("cannot set up a request")))});
        return done.future();
    }

    const auto id = transfer->id;
    if (transfer->channel) {
        transfer->channel->id = id;
    }
    CURL* easy = transfer->easy;
    Transfer& live = *m_transfers.emplace(id, std::move(transfer)).first->second;
    const QString unconnected = QStringLiteral("no connection to %1 within %2")
                                    .arg(originOf(live.response.url), durationText(live.limits.connect));
    live.connectTimer = m_scheduler.singleShot(live.limits.connect, [this, id, unconnected]() {
        if (auto found = m_transfers.find(id); found != m_transfers.end()) {
            found->second->connectTimedOut = true;
            abort(*found->second, ErrorPtr::make(TimeoutException(unconnected)));
        }
    });
    if (const auto& head = live.limits.head) {
        live.headTimer = armLimit(live, *head, QStringLiteral("no response head from %1 within %2"));
    }
    if (const auto& total = live.limits.total) {
        live.totalTimer = armLimit(live, *total, QStringLiteral("request to %1 took longer than %2"));
    }
    // Registered once the transfer is listed: a token cancelled already aborts it at once.
    live.cancelRegistration = request.cancel.onCancel([this, id]() {
        abortById(id, ErrorPtr::make(CancelledException(QStringLiteral("request cancelled"))));
    });
    if (const CURLMcode added = curl_multi_add_handle(m_multi, easy); added != CURLM_OK) {
        logger().warning(QStringLiteral("cannot start a request: ") + QString::fromUtf8(curl_multi_strerror(added)));
        abort(live, ErrorPtr::make(HttpException(HttpFailure::protocol, QStringLiteral("cannot start a request"))));
    }
    return done.future();
}

void HttpClient::Engine::resume(std::uint64_t id) {
    auto found = m_transfers.find(id);
    if (found == m_transfers.end()) {
        return;
    }
    auto& transfer = *found->second;
    if (!transfer.paused || !transfer.channel || transfer.channel->unread >= kMostUnreadBytes) {
        return;
    }
    transfer.paused = false;
    transfer.lastActivity = m_clock.monotonicNow();
    // Curl may hand the kept chunk over at once, or pause again from inside this call.
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
    QMetaObject::invokeMethod(
        &m_context, [this]() { drive(CURL_SOCKET_TIMEOUT, 0); }, Qt::QueuedConnection);
}

void HttpClient::Engine::endExchange(std::uint64_t id) {
    abortById(id, ErrorPtr::make(CancelledException(QStringLiteral("exchange ended by its reader"))));
}

void HttpClient::Engine::closeAll() {
    m_closed = true;
    for (auto& [id, transfer] : m_transfers) {
        abort(*transfer, ErrorPtr::make(HttpException(HttpFailure::closed,
                                                      QStringLiteral("HTTP client closed by force"))));
    }
}

HttpClient::HttpClient(HttpClientOptions options) : m_engine(std::make_shared<Engine>(std::move(options))) {}

HttpClient::~HttpClient() {
    m_engine->closeAll();
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    return stream(std::move(request), {});
}

QCoro::Task<HttpResponse> HttpClient::stream(HttpRequest request, HttpBodySink sink) {
    request.cancel.throwIfCancelled();
    auto engine = m_engine;
    const std::vector<ProxyChoice> choices =
        request.proxies.empty() ? std::vector{ProxyChoice::direct()} : request.proxies;
    for (std::size_t choice = 0;; ++choice) {
        Attempt attempt = co_await engine->start(request, choices[choice], sink);
        if (!attempt.error) {
            co_return std::move(attempt.response);
        }
        if (!attempt.proxyUnreachable || choice + 1 >= choices.size()) {
            attempt.error.rethrow();
        }
        logger().debug(QStringLiteral("proxy %1:%2 unreachable, trying the next route")
                           .arg(choices[choice].host)
                           .arg(choices[choice].port));
    }
}

QCoro::Task<std::shared_ptr<HttpStreamedResponse>> HttpClient::open(HttpRequest request) {
    request.cancel.throwIfCancelled();
    auto engine = m_engine;
    const std::vector<ProxyChoice> choices =
        request.proxies.empty() ? std::vector{ProxyChoice::direct()} : request.proxies;
    for (std::size_t choice = 0;; ++choice) {
        auto channel = std::make_shared<HttpStreamedResponse::Channel>();
        channel->engine = engine;
        Attempt attempt = co_await engine->start(request, choices[choice], {}, channel);
        if (!attempt.error) {
            co_return std::make_shared<HttpStreamedResponse>(std::move(channel));
        }
        if (!attempt.proxyUnreachable || choice + 1 >= choices.size()) {
            attempt.error.rethrow();
        }
        logger().debug(QStringLiteral("proxy %1:%2 unreachable, trying the next route")
                           .arg(choices[choice].host)
                           .arg(choices[choice].port));
    }
}

void HttpClient::close() {
    m_engine->closeAll();
}

bool HttpClient::isClosed() const {
    return m_engine->isClosed();
}

std::size_t HttpClient::requestsInFlight() const {
    return m_engine->inFlight();
}

}  // namespace quil

namespace quil {

HttpStreamedResponse::HttpStreamedResponse(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}

HttpStreamedResponse::~HttpStreamedResponse() {
    end();
}

const HttpResponse& HttpStreamedResponse::head() const {
    return m_channel->head;
}

QCoro::Task<std::optional<QByteArray>> HttpStreamedResponse::next() {
    // The frame keeps the channel: the exchange may go while this waits.
    auto channel = m_channel;
    while (channel->chunks.empty() && !channel->ended) {
        Completer<Unit> woken;
        channel->waiter = woken;
        co_await woken.future();
    }
    if (!channel->chunks.empty()) {
        QByteArray chunk = std::move(channel->chunks.front());
        channel->chunks.pop_front();
        channel->unread -= static_cast<std::size_t>(chunk.size());
        if (auto engine = channel->engine.lock()) {
            engine->resume(channel->id);
        }
        co_return chunk;
    }
    if (channel->error) {
        channel->error.rethrow();
    }
    co_return std::nullopt;
}

void HttpStreamedResponse::end() {
    if (m_channel->ended) {
        return;
    }
    m_channel->chunks.clear();
    m_channel->unread = 0;
    m_channel->end(ErrorPtr::make(CancelledException(QStringLiteral("exchange ended"))));
    if (auto engine = m_channel->engine.lock()) {
        engine->endExchange(m_channel->id);
    }
}

std::size_t HttpStreamedResponse::bufferedBytes() const {
    return m_channel->unread;
}

}  // namespace quil
