#include "service/service_server.h"

#include "service/api_reply.h"
#include "service/local_authority.h"
#include "service/service_log.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>

namespace quil::service {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A JSON-looking body of exactly `size` bytes, for the app's size caps.
std::string paddedBody(std::size_t size) {
    const std::string head = R"({"error":"padding","pad":")";
    const std::string tail = R"("})";
    if (size < head.size() + tail.size()) {
        return std::string(size, 'x');
    }
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A head line as the client sent it, give or take the spaces the library trims.
std::size_t lineBytes(std::string_view name, std::string_view value) {
    return name.size() + 2 + value.size() + 2;
}

// The refusal of a head past its lines or bytes, once it is parsed. The library adds four lines
// of its own: the connection's two addresses and ports.
std::optional<ApiError> headRefusal(const httplib::Request& request) {
    constexpr std::size_t kLibraryLines = 4;
    const std::size_t added = lineBytes("REMOTE_ADDR", request.remote_addr) +
                              lineBytes("REMOTE_PORT", std::to_string(request.remote_port)) +
                              lineBytes("LOCAL_ADDR", request.local_addr) +
                              lineBytes("LOCAL_PORT", std::to_string(request.local_port));
    std::size_t bytes = lineBytes(request.method + " " + request.target, request.version);
    for (const auto& [name, value] : request.headers) {
        bytes += lineBytes(name, value);
    }
    bytes -= std::min(bytes, added);
    const std::size_t lines =
        request.headers.size() - std::min(request.headers.size(), kLibraryLines);
    if (lines > ServiceServer::kHeadLines || bytes > ServiceServer::kHeadBytes) {
        return ApiError{431, "request_header_fields_too_large"};
    }
    return std::nullopt;
}

std::string queryOf(const httplib::Request& request) {
    const auto question = request.target.find('?');
    return question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

}  // namespace

// The library's server, with the backlog of its listening socket widened once it is bound: the
// library listens with a backlog of 5, which a burst of connections (idle ones included)
// overflows while its accepting thread waits to run, and each connection dropped so costs its
// client a second before it tries again.
class ServiceServer::Listener final : public httplib::SSLServer {
public:
    using SSLServer::SSLServer;

    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ServiceServer::ServiceServer(const LocalAuthority& authority, const ServiceClock& clock,
                             ServiceLog& log)
    : m_log(log),
      m_guard(clock, {.perUser = kConnectionsPerUser,
                      .headTime = kHeadTime,
                      .requestTime = kRequestTime,
                      .headShare = kHeadShare,
                      .requestShare = kHeadShare}),
      m_server(std::make_unique<Listener>(authority.certificatePath().c_str(),
                                          authority.keyPath().c_str())) {
    m_server->new_task_queue = []() { return new httplib::ThreadPool(kWorkers); };
    // OpenSSL writes with plain write(): an answer to a client that went away would raise
    // SIGPIPE and end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The library's default sets SO_REUSEPORT, which lets a second process bind a port that is
    // in use; a busy port must be seen as busy.
    m_server->set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection: the app opens a connection per call, and an idle kept-alive
    // connection would hold `stop` for seconds. So a connection's share bounds a request.
    m_server->set_keep_alive_max_count(1);
    m_guard.guard(m_server->ssl_context());
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) -> httplib::Server::HandlerResponse {
        if (!response.body.empty() || response.has_header("Content-Type")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // The library read an end of input where the head went on: ours, when its share ended.
        if (response.status == 400 && ConnectionGuard::servingHeadTooLarge()) {
            response.status = 431;
        }
        const std::string key = response.status == 413   ? "payload_too_large"
                                : response.status == 431 ? "request_header_fields_too_large"
                                : response.status == 404 ? "not_found"
                                : response.status >= 500 ? "internal_error"
                                                         : "invalid_request";
        api::replyError(response, {response.status, key});
        return httplib::Server::HandlerResponse::Handled;
    }));
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        this->dispatch(request, response);
    };
    const std::string any = ".*";
    m_server->Get(any, dispatch);
    m_server->Options(any, dispatch);
    // Bodies are read here, never by the library: it caps form bodies at 8 KiB whatever the
    // route allows, and reads a chunked body whole whatever its size.
    auto receive = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) { this->receive(request, response, reader); };
    m_server->Post(any, receive);
    m_server->Put(any, receive);
    m_server->Patch(any, receive);
    m_server->Delete(any, receive);
    // Runs once the head is parsed, before any of the body is read.
    m_server->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            ConnectionGuard::headRead(request);
            if (const auto refusal = headRefusal(request)) {
                api::replyError(response, *refusal);
                m_log.info(request.method + " (head refused) " + std::to_string(refusal->status));
                return httplib::Server::HandlerResponse::Handled;
            }
            // The library also expects a body with "PRI" and has no reader of ours for it: it is
            // answered unread, as a method no route takes.
            if (request.method != "PRI") {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            this->dispatch(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
}

ServiceServer::~ServiceServer() {
    stop();
}

void ServiceServer::add(Route route) {
    m_largestBody = std::max(m_largestBody, route.bodyLimit);
    std::regex pattern(route.path);
    m_routes.push_back({std::move(route), std::move(pattern)});
}

std::expected<int, ServiceServer::BindFailure> ServiceServer::listen(int port) {
    // A declared length past the largest cap is refused before a byte of it is read.
    m_server->set_payload_max_length(std::max<std::size_t>(m_largestBody, 1));
    m_guard.setRequestShare(kHeadShare + 2 * m_largestBody);
    int bound = port;
    if (port == 0) {
        bound = m_server->bind_to_any_port("127.0.0.1");
    } else if (!m_server->bind_to_port("127.0.0.1", port)) {
        bound = -1;
    }
    if (bound <= 0) {
        return std::unexpected(port != 0 ? BindFailure::portBusy : BindFailure::other);
    }
    m_server->widenBacklog();
    m_thread = std::thread([this]() { m_server->listen_after_bind(); });
    // A stop before the listener runs would be lost and leave the thread listening for ever.
    while (!m_server->is_running()) {
        std::this_thread::yield();
    }
    return bound;
}

void ServiceServer::stop() {
    m_faults.release();
    // Connections still queued for a thread are refused as soon as one takes them, so the
    // library's wait for its threads is not held by idle clients.
    m_guard.stop();
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::vector<LoggedRequest> ServiceServer::requests() const {
    std::lock_guard lock(m_requestsMutex);
    return m_requests;
}

void ServiceServer::receive(const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    if (api::mediaType(request.get_header_value("Content-Type")) == "multipart/form-data") {
        // No route takes one, and reading it would need a reader per part.
        return api::replyError(response, {415, "unsupported_media_type"});
    }
    bool pathKnown = false;
    const CompiledRoute* route = match(request, pathKnown);
    const std::size_t cap = route != nullptr ? route->route.bodyLimit : 0;
    httplib::Request withBody = request;
    bool overCap = false;
    // Stops reading at the route's cap, chunked or not: nothing past it is kept, and the rest
    // is never read.
    const bool read = reader([&](const char* data, std::size_t length) {
        if (length > cap - withBody.body.size()) {
            overCap = true;
            return false;
        }
        withBody.body.append(data, length);
        return true;
    });
    std::optional<ApiError> refusal;
    if (overCap) {
        refusal = cap == 0 ? ApiError{400, "invalid_request"} : ApiError{413, "payload_too_large"};
    } else if (!read) {
        refusal = response.status == 413 ? ApiError{413, "payload_too_large"} : ApiError{400, "invalid_request"};
    }
    dispatch(withBody, response, refusal);
}

const ServiceServer::CompiledRoute* ServiceServer::match(const httplib::Request& request, bool& pathKnown) const {
    pathKnown = false;
    for (const auto& candidate : m_routes) {
        if (std::regex_match(request.path, candidate.pattern)) {
            pathKnown = true;
            if (candidate.route.method == request.method) {
                return &candidate;
            }
        }
    }
    return nullptr;
}

void ServiceServer::dispatch(const httplib::Request& request, httplib::Response& response,
                             const std::optional<ApiError>& refusal) {
    ConnectionGuard::requestRead(request);
    const auto started = std::chrono::steady_clock::now();
    bool pathKnown = false;
    const CompiledRoute* route = match(request, pathKnown);
    std::size_t logged = 0;
    if (m_keepRequests) {
        LoggedRequest entry{request.method, request.path, queryOf(request), {}, request.body, 0};
        for (const auto& [name, value] : request.headers) {
            entry.headers.emplace_back(name, value);
        }
        std::lock_guard lock(m_requestsMutex);
        m_requests.push_back(std::move(entry));
        logged = m_requests.size();
    }
    serve(request, response, route, pathKnown, refusal);
    // A handler that only sets content leaves the status to the library, which sends 200: the log
    // and the kept requests say so too, rather than the library's unset -1.
    if (response.status == -1) {
        response.status = 200;
    }
    if (logged != 0) {
        std::lock_guard lock(m_requestsMutex);
        m_requests[logged - 1].status = response.status;
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    m_log.info(request.method + " " + (route != nullptr ? route->route.name : std::string("(no route)")) + " " +
               std::to_string(response.status) + " " + std::to_string(millis) + "ms");
}

void ServiceServer::serve(const httplib::Request& request, httplib::Response& response, const CompiledRoute* route,
                          bool pathKnown, const std::optional<ApiError>& refusal) {
    const std::optional<ServiceFault> fault = m_faults.take(request.method, request.path);
    if (fault && fault->status) {
        api::replyError(response, {*fault->status, fault->errorKey.value_or("fault")});
    } else if (route == nullptr) {
        api::replyError(response, pathKnown ? ApiError{405, "method_not_allowed"} : ApiError{404, "not_found"});
    } else if (refusal) {
        api::replyError(response, *refusal);
    } else {
        try {
            route->route.handler(request, response);
        } catch (const std::exception& error) {
            // Our own failures (storage, OpenSSL); their texts name no secret.
            m_log.warning(route->route.name + " failed: " + error.what());
            response = httplib::Response();
            api::replyError(response, {500, "internal_error"});
        }
    }
    if (fault) {
        apply(*fault, response);
    }
}

void ServiceServer::apply(const ServiceFault& fault, httplib::Response& response) {
    for (const auto& [name, value] : fault.headers) {
        // set_header appends; a fault header replaces the answer's own.
        response.headers.erase(name);
        response.set_header(name, value);
    }
    const std::string type =
        response.has_header("Content-Type") ? response.get_header_value("Content-Type") : "application/json";
    // set_content and set_content_provider add their type again; one is kept.
    if (fault.malformedBody) {
        response.headers.erase("Content-Type");
        response.set_content(R"({"error": "malformed", "ids": [)", type);
    }
    if (fault.bodySize) {
        response.headers.erase("Content-Type");
        response.set_content(paddedBody(*fault.bodySize), type);
    }
    if (fault.hold == ServiceFault::Hold::head) {
        m_faults.waitForRelease();
    }
    if (fault.hold != ServiceFault::Hold::body && !fault.cutAfter) {
        return;
    }
    const std::string body = response.body;
    const ServiceFault kept = fault;
    response.body.clear();
    response.headers.erase("Content-Type");
    response.set_content_provider(
        body.size(), type, [this, body, kept](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset != 0) {
                return true;
            }
            const std::size_t first = std::min(kept.cutAfter.value_or(kept.stallAfter), body.size());
            if (first > 0 && !sink.write(body.data(), first)) {
                return false;
            }
            if (kept.cutAfter) {
                return false;
            }
            m_faults.waitForRelease();
            return first == body.size() || sink.write(body.data() + first, body.size() - first);
        });
}

}  // namespace quil::service
