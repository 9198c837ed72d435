#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/http/http_client.h"
#include "app/core/logging/infra_logger.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

// The routes a download client keeps a client for.
enum class DownloadRoute { proxy, direct, both };

// The general layer's downloader: fetches a URL into a file, through the core's local mixed proxy
// when its port answers on loopback and directly otherwise, retrying transient failures on the
// injected scheduler. One HTTP client per route; lives on the app's event loop and is held by a
// shared_ptr, which every download keeps until it ends.
class DownloadHttpClient : public std::enable_shared_from_this<DownloadHttpClient>, public InfraLogger {
public:
    struct Settings {
        Duration probeLimit{std::chrono::seconds(5)};
        int maxRedirects = 5;
        // Resolve list, extra CA and limits shared by every route's client (tests).
        HttpClientOptions http;
    };

    DownloadHttpClient(QString userAgent, Scheduler& scheduler);
    DownloadHttpClient(QString userAgent, Scheduler& scheduler, Settings settings);
    ~DownloadHttpClient() override;

    void setProxyPort(int port);
    int proxyPort() const { return m_port; }
    // The agent sent when a download names none of its own.
    const QString& userAgent() const { return m_userAgent; }

    // Whether a TCP connection to 127.0.0.1:`port` opens within the probe limit.
    QCoro::Task<bool> isPortOpen(int port);

    // Downloads `url` into `savePath` and gives the final response (its body is in the file).
    // Throws the HTTP client's error of the last attempt; a cancel ends it at once.
    QCoro::Task<HttpResponse> download(QString url, QString savePath, CancellationToken cancel,
                                       std::optional<QString> userAgent = std::nullopt);

    static QString routeName(DownloadRoute route);

private:
    struct Route;

    class Target;
    QCoro::Task<HttpResponse> downloadOnce(Route& route, HttpRequest request, Target& target);
    std::vector<ProxyChoice> proxiesOf(DownloadRoute route) const;

    Scheduler& m_scheduler;
    Settings m_settings;
    std::map<DownloadRoute, std::unique_ptr<Route>> m_clients;
    int m_port = 0;
    QString m_userAgent;
};

}  // namespace quil
