/*
 * Downloads a URL into a file, with a bounded number of retries. A probe of the local proxy port
 * picks the route once per download; `download` then runs attempts through `downloadOnce`, which
 * follows redirects itself and streams only successful bodies into the shared `Target`. Each
 * request starts the file afresh, so attempts can reuse one target and one save path. Errors leave
 * an attempt as exceptions: `isRetryable` decides between waiting for the route's next delay and
 * giving up, and giving up discards the file before the last error is rethrown.
 */
#include "app/core/http/download_http_client.h"

#include "app/core/async/timing.h"
#include "app/core/http/http_error.h"
#include "app/core/http/tcp_probe.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quil {

namespace {

using namespace std::chrono_literals;

// The loopback address is named, not "localhost", so the probe and the proxy route can never
// reach two different places.
const QString kLoopback = QStringLiteral("127.0.0.1");

// Counts retries after the first attempt, so a download makes at most four attempts.
constexpr int kMaxRetries = 3;
constexpr std::array kRetryStatuses{408, 429, 440, 460, 499, 500, 502, 503, 504,
                                    520, 521, 522, 523, 524, 525, 527, 598, 599};

// Retrying is the default: only a cancel, a format error, a closed client or a status outside the
// list ends the download early. A 503 is tried again, a 404 is not.
bool isRetryable(const ErrorPtr& error) {
    if (error.as<CancelledException>() != nullptr || error.as<FormatException>() != nullptr) {
        return false;
    }
    if (const auto* http = error.as<HttpException>()) {
        if (http->failure() == HttpFailure::closed) {
            return false;
        }
        if (http->failure() == HttpFailure::badStatus) {
            return !http->statusCode() || std::ranges::find(kRetryStatuses, *http->statusCode()) !=
                                              kRetryStatuses.end();
        }
    }
    return true;
}

// Offsets into the URL text; both stay -1 when it has no "://", which callers test through
// `start`.
struct Authority {
    qsizetype start = -1;  // first character after "//"
    qsizetype end = -1;    // one past the authority
};

Authority authorityOf(const QString& url) {
    const auto marker = url.indexOf(QStringLiteral("://"));
    if (marker < 0) {
        return {};
    }
    const qsizetype start = marker + 3;
    qsizetype end = start;
    while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') {
        ++end;
    }
    return {start, end};
}

// The user-information part exactly as written (percent-escapes kept), or empty.
QString writtenUserInfo(const QString& url) {
    const auto authority = authorityOf(url);
    if (authority.start < 0) {
        return {};
    }
    // The last "@" separates the host, so an unescaped "@" in a password stays in the user
    // information. Searching only the authority keeps an "@" in the path or query out of it.
    const auto at = url.mid(authority.start, authority.end - authority.start).lastIndexOf(u'@');
    return at < 0 ? QString() : url.mid(authority.start, at);
}

// The URL without its user information; the authorization header carries it instead, so curl
// must not send a decoded copy of its own.
QString withoutUserInfo(const QString& url) {
    const auto authority = authorityOf(url);
    if (authority.start < 0) {
        return url;
    }
    const auto at = url.mid(authority.start, authority.end - authority.start).lastIndexOf(u'@');
    return at < 0 ? url : url.left(authority.start) + url.mid(authority.start + at + 1);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) { return url.scheme() == u"https" ? 443 : 80; };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

void dropHeader(HttpHeaders& headers, QByteArrayView name) {
    std::erase_if(headers, [name](const HttpHeader& header) {
        return name.compare(header.name, Qt::CaseInsensitive) == 0;
    });
}

}  // namespace

struct DownloadHttpClient::Route {
    Route(DownloadRoute kind, HttpClientOptions options, std::vector<Duration> delays)
        : kind(kind), client(std::move(options)), delays(std::move(delays)) {}

    Duration delayBefore(int retry) const {
        // `retry` counts from zero, and a value past the end reuses the last delay. The list must
        // hold at least one entry, or the subtraction wraps around.
        return delays[std::min<std::size_t>(static_cast<std::size_t>(retry), delays.size() - 1)];
    }

    DownloadRoute kind;
    HttpClient client;
    std::vector<Duration> delays;  // before retries 1, 2, 3
};

// The file a download writes. Each attempt starts it afresh on its first byte, so a retry never
// leaves two bodies in one file; a download that finally fails removes what it wrote.
class DownloadHttpClient::Target {
public:
    explicit Target(QString path) : m_path(std::move(path)) {}
    ~Target() { closeFile(); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The next write truncates the file.
    void restart() { closeFile(); }

    void write(QByteArrayView chunk) {
        // Opening waits for the first chunk, so an attempt that fails before any successful body
        // leaves an existing file at the path untouched.
        if (m_fd < 0) {
            open();
        }
        const char* data = chunk.data();
        qsizetype left = chunk.size();
        while (left > 0) {
            // A write may take only part of the chunk, so the loop advances by what was accepted
            // and repeats a call interrupted by a signal.
            const ssize_t written = ::write(m_fd, data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                throwFileSystemError(QStringLiteral("cannot write the download"), m_path, errno);
            }
            data += written;
            left -= written;
        }
    }

    // Makes sure the file exists (an empty body too) and is flushed.
    void complete() {
        if (m_fd < 0) {
            open();
        }
        // The descriptor is given up before the close, so a failing close can't lead the
        // destructor to close the same number twice.
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0) {
            throwFileSystemError(QStringLiteral("cannot close the download"), m_path, errno);
        }
    }

    void discard() {
        closeFile();
        // Removes the file only if this target opened it; a file that was there before and never
        // truncated survives a failed download.
        if (m_touched) {
            ::unlink(QFile::encodeName(m_path).constData());
        }
    }

private:
    void open() {
        // The result isn't checked here: if the folder is missing, the open below fails and
        // reports the error.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        m_fd = ::open(QFile::encodeName(m_path).constData(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            throwFileSystemError(QStringLiteral("cannot create the download"), m_path, errno);
        }
        m_touched = true;
    }

    void closeFile() {
        if (m_fd >= 0) {
            ::close(std::exchange(m_fd, -1));
        }
    }

    QString m_path;
    int m_fd = -1;
    bool m_touched = false;
};

DownloadHttpClient::DownloadHttpClient(QString userAgent, Scheduler& scheduler)
    : DownloadHttpClient(std::move(userAgent), scheduler, Settings{}) {}

DownloadHttpClient::DownloadHttpClient(QString userAgent, Scheduler& scheduler, Settings settings)
    : m_scheduler(scheduler), m_settings(std::move(settings)), m_userAgent(std::move(userAgent)) {
    HttpClientOptions options = m_settings.http;
    // Replaces any agent in the settings; a request with its own User-Agent header still takes
    // precedence.
    options.userAgent = m_userAgent.toUtf8();
    // Only the connect step is bounded; a started transfer runs until it ends or is cancelled.
    options.limits = HttpLimits{.connect = m_settings.http.limits.connect};
    m_clients.emplace(DownloadRoute::proxy, std::make_unique<Route>(DownloadRoute::proxy, options,
                                                                    std::vector<Duration>{1s, 1s, 1s}));
    m_clients.emplace(DownloadRoute::direct, std::make_unique<Route>(DownloadRoute::direct, options,
                                                                     std::vector<Duration>{1s, 2s, 3s}));
    m_clients.emplace(DownloadRoute::both, std::make_unique<Route>(DownloadRoute::both, options,
                                                                   std::vector<Duration>{1s, 2s, 3s}));
}

DownloadHttpClient::~DownloadHttpClient() = default;

QString DownloadHttpClient::routeName(DownloadRoute route) {
    switch (route) {
    case DownloadRoute::proxy:
        return QStringLiteral("proxy");
    case DownloadRoute::direct:
        return QStringLiteral("direct");
    case DownloadRoute::both:
        return QStringLiteral("both");
    }
    return {};
}

void DownloadHttpClient::setProxyPort(int port) {
    m_port = port;
    logger().debug(QStringLiteral("setting proxy port: [%1]").arg(port));
}

QCoro::Task<bool> DownloadHttpClient::isPortOpen(int port) {
    return canConnect(kLoopback, port, m_settings.probeLimit, m_scheduler);
}

// The order matters: the HTTP client tries the next choice only when the proxy before it couldn't
// be reached, not when a request fails in some other way.
std::vector<ProxyChoice> DownloadHttpClient::proxiesOf(DownloadRoute route) const {
    switch (route) {
    case DownloadRoute::proxy:
        return {ProxyChoice::http(kLoopback, m_port)};
    case DownloadRoute::direct:
        return {ProxyChoice::direct()};
    case DownloadRoute::both:
        return {ProxyChoice::http(kLoopback, m_port), ProxyChoice::direct()};
    }
    return {};
}

QCoro::Task<HttpResponse> DownloadHttpClient::download(QString url, QString savePath,
                                                       CancellationToken cancel,
                                                       std::optional<QString> userAgent) {
    // Keeps the client, and with it the route referenced below, alive across every suspension. The
    // object must already be owned by a shared_ptr, or this throws.
    auto self = shared_from_this();
    const bool proxyOpen = co_await isPortOpen(m_port);
    // Fixed for the whole download: a proxy that opens later isn't picked up by retries, while one
    // that goes away still leaves `both` its direct choice.
    Route& route = *m_clients.at(proxyOpen ? DownloadRoute::both : DownloadRoute::direct);

    HttpRequest request;
    request.url = withoutUserInfo(url);
    request.cancel = cancel;
    if (userAgent) {
        request.headers.push_back({"User-Agent", userAgent->toUtf8()});
    }
    if (const QString userInfo = writtenUserInfo(url); !userInfo.isEmpty()) {
        request.headers.push_back({"authorization", "Basic " + userInfo.toUtf8().toBase64()});
    }

    Target target(savePath);
    ErrorPtr lastError;
    for (int retry = 0;; ++retry) {
        try {
            co_return co_await downloadOnce(route, request, target);
        } catch (...) {
            // A handler can't contain `co_await`, so the error is kept and the delay runs after
            // it.
            lastError = ErrorPtr::current();
        }
        if (retry >= kMaxRetries || !isRetryable(lastError)) {
            break;
        }
        const Duration delay = route.delayBefore(retry);
        logger().debug(QStringLiteral("retry %1 on route %2 in %3 ms: %4")
                           .arg(retry + 1)
                           .arg(routeName(route.kind))
                           .arg(delay.count())
                           .arg(lastError->message()));
        bool cancelled = false;
        try {
            co_await sleep(m_scheduler, delay, cancel);
        } catch (...) {
            // A cancel during the wait replaces the earlier failure, so the caller sees the
            // cancellation rather than the error that led to the retry.
            lastError = ErrorPtr::current();
            cancelled = true;
        }
        if (cancelled) {
            break;
        }
    }
    target.discard();
    lastError.rethrow();
}

// Takes the request by value, so redirects change only this attempt's copy; a retry starts again
// from the first URL with its authorization header intact.
QCoro::Task<HttpResponse> DownloadHttpClient::downloadOnce(Route& route, HttpRequest request,
                                                           Target& target) {
    for (int redirects = 0;; ++redirects) {
        // The port is read per request, so a change applies to every request started after it.
        request.proxies = proxiesOf(route.kind);
        target.restart();
        auto response = co_await route.client.stream(request, [&target](const HttpResponse& head, QByteArrayView chunk) {
                                // Bodies of redirects and error answers are dropped here, so they
                                // never reach the file.
                                if (head.isSuccess()) {
                                    target.write(chunk);
                                }
                            });
        const auto location = response.header("Location");
        // With a limit of 5, five redirects are followed; a sixth falls through and is thrown as a
        // bad status.
        if (response.isRedirect() && location && redirects < m_settings.maxRedirects) {
            const QUrl current(request.url);
            const QUrl next = current.resolved(QUrl::fromEncoded(*location));
            // Credentials must not follow to another origin. Once dropped, the header stays off
            // for the rest of this chain, even if it leads back.
            if (!sameOrigin(current, next)) {
                dropHeader(request.headers, "authorization");
            }
            request.url = next.toString(QUrl::FullyEncoded);
            continue;
        }
        if (!response.isSuccess()) {
            throw HttpException(HttpFailure::badStatus,
                                QStringLiteral("download from %1 answered %2")
                                    .arg(QUrl(request.url).host())
                                    .arg(response.statusCode),
                                response.statusCode);
        }
        target.complete();
        co_return response;
    }
}

}  // namespace quil
