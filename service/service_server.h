#pragma once

#include "service/api_reply.h"
#include "service/connection_guard.h"
#include "service/fault_plan.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class ContentReader;
class Request;
class Response;
}  // namespace httplib

namespace quil::service {

class LocalAuthority;
class ServiceClock;
class ServiceLog;

// One endpoint. The path is a whole-path regular expression; `name` is what the log shows in
// place of the path (a subscription link's path is its token). A route that takes a body names
// its cap; the server stops reading a larger body at the cap, chunked or not, and refuses it
// without the handler.
struct Route {
    std::string method;
    std::string path;
    std::string name;
    std::size_t bodyLimit = 0;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

// A request as the fixture's log keeps it.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status = 0;

    std::optional<std::string> header(const std::string& name) const;
};

// The HTTPS listener on 127.0.0.1 with the routes the service's areas add. Every answer that has
// no body of its own gets {"error": key}. Handlers run on the listener's threads and must be
// thread-safe. Routes are added before `listen`.
class ServiceServer {
public:
    enum class BindFailure { portBusy, other };
    // Listener threads. A connection holds one from its handshake to its end, and one local user
    // holds at most kConnectionsPerUser of them: three users could each hold their whole share
    // and everyone else would still find threads.
    static constexpr std::size_t kWorkers = 64;
    // The app opens a connection per call and rarely has more than a handful under way (a
    // measurement, an event upload, a report, the access calls, the outside checks).
    static constexpr std::size_t kConnectionsPerUser = 16;
    // A head crosses loopback in well under a millisecond; a client that needs longer is idle or
    // trickling. The whole request, the 1 MiB speed upload included, has its own limit.
    static constexpr std::chrono::seconds kHeadTime{5};
    static constexpr std::chrono::seconds kRequestTime{30};
    // The app's heads hold about ten lines and well under 2 KiB; larger ones are refused with 431.
    static constexpr std::size_t kHeadLines = 48;
    static constexpr std::size_t kHeadBytes = 16 * 1024;
    // What a connection may send until its head is parsed: the handshake, the head and whatever
    // shares the head's last TLS record (up to 16 KiB). Each header line the library keeps costs
    // it about fourteen times its size, so this share is what bounds a head's memory. A
    // connection carries one request, so afterwards it may send a body of at most the largest
    // cap with room for as much again in chunk framing. Reading ends past these shares.
    static constexpr std::size_t kHeadShare = 48 * 1024;

    ServiceServer(const LocalAuthority& authority, const ServiceClock& clock, ServiceLog& log);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    void add(Route route);
    // Binds 127.0.0.1:`port` (0 picks a free one) and serves on a thread of its own.
    [[nodiscard]] std::expected<int, BindFailure> listen(int port);
    // Ends the listener and waits for its thread; held answers are released first.
    void stop();

    FaultPlan& faults() { return m_faults; }
    // Connections the listener holds now.
    std::size_t heldConnections() const { return m_guard.held(); }
    // The fixture's request log; off (nothing kept) unless switched on.
    void keepRequests(bool keep) { m_keepRequests = keep; }
    std::vector<LoggedRequest> requests() const;

private:
    class Listener;
    struct CompiledRoute {
        Route route;
        std::regex pattern;
    };

    // Reads a body up to its route's cap (none without a route) and dispatches the request.
    void receive(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
    // The route of the request's path and method, or none; `pathKnown` tells 405 from 404.
    const CompiledRoute* match(const httplib::Request& request, bool& pathKnown) const;
    // `refusal` answers in place of the handler once the route is known (a body it refuses).
    void dispatch(const httplib::Request& request, httplib::Response& response,
                  const std::optional<ApiError>& refusal = std::nullopt);
    void serve(const httplib::Request& request, httplib::Response& response, const CompiledRoute* route,
               bool pathKnown, const std::optional<ApiError>& refusal);
    void apply(const ServiceFault& fault, httplib::Response& response);

    ServiceLog& m_log;
    // Outlives the library's server, whose TLS context calls it.
    ConnectionGuard m_guard;
    std::unique_ptr<Listener> m_server;
    std::vector<CompiledRoute> m_routes;
    std::size_t m_largestBody = 0;
    std::thread m_thread;
    FaultPlan m_faults;
    std::atomic<bool> m_keepRequests = false;
    mutable std::mutex m_requestsMutex;
    std::vector<LoggedRequest> m_requests;
};

}  // namespace quil::service
