/*
 * Runs a gRPC server inside the test process whose handlers build canned replies from the request
 * and note what they saw in the owning TestCoreServer. Unary handlers pass through unaryGate(),
 * which may replace their reply with a scripted failure or a hold; streaming handlers share
 * serveStream(). The factories create the object first and start the server afterwards, because
 * handlers reach back into it for switches, counters and the mutex. The destructor raises
 * m_stopping before it shuts the server down, so that held calls and open streams return.
 */
#include "tests/support/test_core_server.h"

#include "hello/hello.grpc.pb.h"
#include "ncore/core.grpc.pb.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quil::test {

// One object implements both services. Being nested, it may use the owner's private members; the
// owner holds it through m_services, so the reference back stays valid as long as this object
// exists.
class TestCoreServer::Services final : public ncore::Core::Service, public hello::Hello::Service {
public:
    explicit Services(TestCoreServer& owner) : m_owner(owner) {}

    grpc::Status SayHello(grpc::ServerContext* context, const hello::HelloRequest* request,
                          hello::HelloResponse* reply) override {
        {
            // Noted before the gate, so helloNames() also holds the names of calls that were
            // failed or held. The lock is dropped before the gate, which takes the same mutex and
            // may wait for long.
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_helloNames.push_back(request->name());
        }
        if (auto status = unaryGate(context)) {
            return *status;
        }
        reply->set_message("Hello, " + request->name());
        return grpc::Status::OK;
    }

    grpc::Status Start(grpc::ServerContext* context, const ncore::StartRequest* request,
                       ncore::CoreInfoResponse* reply) override {
        {
            std::lock_guard lock(m_owner.m_mutex);
            // Stored ahead of the gate as well: a Start that fails by script still updates the
            // path.
            m_owner.m_lastStartConfigPath = request->configpath();
        }
        if (auto status = unaryGate(context)) {
            return *status;
        }
        reply->set_corestate(ncore::STARTED);
        reply->set_message(request->configname());
        return grpc::Status::OK;
    }

    grpc::Status Stop(grpc::ServerContext* context, const ncommon::Empty*,
                      ncore::CoreInfoResponse* reply) override {
        if (auto status = unaryGate(context)) {
            return *status;
        }
        reply->set_corestate(ncore::STOPPED);
        return grpc::Status::OK;
    }

    grpc::Status Parse(grpc::ServerContext* context, const ncore::ParseRequest* request,
                       ncore::ParseResponse* reply) override {
        if (auto status = unaryGate(context)) {
            return *status;
        }
        reply->set_content("parsed:" + request->content());
        return grpc::Status::OK;
    }

    grpc::Status ChangeNimbrelSettings(grpc::ServerContext* context,
                                       const ncore::ChangeNimbrelSettingsRequest* request,
                                       ncore::CoreInfoResponse* reply) override {
        if (auto status = unaryGate(context)) {
            return *status;
        }
        reply->set_message(request->nimbrelsettingsjson());
        return grpc::Status::OK;
    }

    grpc::Status GenerateWarpConfig(grpc::ServerContext* context,
                                    const ncore::GenerateWarpConfigRequest* request,
                                    ncore::WarpGenerationResponse* reply) override {
        if (auto status = unaryGate(context)) {
            return *status;
        }
        // An empty id stands for a new account and gets a fixed one; a given id such as "abc"
        // comes back unchanged.
        reply->mutable_account()->set_accountid(
            request->accountid().empty() ? "new-account" : request->accountid());
        reply->mutable_config()->set_client_id("client");
        return grpc::Status::OK;
    }

    grpc::Status CoreInfoListener(grpc::ServerContext* context, const ncommon::Empty*,
                                  grpc::ServerWriter<ncore::CoreInfoResponse>* writer) override {
        // Even items are STARTING and odd ones STARTED: with two items the client sees "status 0"
        // as STARTING, then "status 1" as STARTED.
        return serveStream(context, writer, [](int i) {
            ncore::CoreInfoResponse item;
            item.set_corestate(i % 2 == 0 ? ncore::STARTING : ncore::STARTED);
            item.set_message("status " + std::to_string(i));
            return item;
        });
    }

    grpc::Status LogListener(grpc::ServerContext* context, const ncore::LogRequest* request,
                             grpc::ServerWriter<ncore::LogMessage>* writer) override {
        // Every line carries the level the client asked for, which lets a test see that the
        // request got through.
        const auto level = request->level();
        return serveStream(context, writer, [level](int i) {
            ncore::LogMessage item;
            item.set_level(level);
            item.set_message("line " + std::to_string(i));
            return item;
        });
    }

    grpc::Status GetSystemInfoStream(grpc::ServerContext* context, const ncommon::Empty*,
                                     grpc::ServerWriter<ncore::SystemInfo>* writer) override {
        return serveStream(context, writer, [](int i) {
            ncore::SystemInfo item;
            // The two values differ from item 1 on, so swapped fields would show: item 3 has
            // uplink 3 and downlink 30.
            item.set_uplink(i);
            item.set_downlink(10 * i);
            return item;
        });
    }

private:
    // Waits until the caller gives up (deadline or cancel) or the server stops.
    void waitForCancel(grpc::ServerContext* context) {
        // Cancellation is polled, as nothing here signals it. m_stopping ends the wait too, even
        // when the caller never gives up.
        while (!context->IsCancelled() && !m_owner.m_stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void recordAuthorization(const grpc::ServerContext* context) {
        const auto& metadata = context->client_metadata();
        const auto found = metadata.find("authorization");
        std::lock_guard lock(m_owner.m_mutex);
        // The metadata value is a view without a closing zero, so its length must be passed along.
        // A call without the header still adds an entry, which keeps the list in step with the
        // calls.
        m_owner.m_authorizations.push_back(
            found == metadata.end() ? std::string()
                                    : std::string(found->second.data(), found->second.size()));
    }

    // The scripted failure or hold of a unary call, if any.
    std::optional<grpc::Status> unaryGate(grpc::ServerContext* context) {
        // An empty result tells the handler to go on with its normal reply; a status must be
        // returned as it is. Recording comes first, so failed and held calls are listed too.
        recordAuthorization(context);
        {
            std::lock_guard lock(m_owner.m_mutex);
            // Taking the failure and clearing it is one step under the lock, so of several calls
            // at once exactly one gets it. It is checked before the hold, so a scripted failure
            // returns immediately even while unary calls are held.
            if (auto failure = std::exchange(m_owner.m_nextFailure, std::nullopt)) {
                return grpc::Status(static_cast<grpc::StatusCode>(failure->first), failure->second);
            }
        }
        if (!m_owner.m_holdUnary) {
            return std::nullopt;
        }
        waitForCancel(context);
        // A passed deadline and an explicit cancel both make IsCancelled() true and are counted
        // alike. A hold ended by m_stopping alone is not counted.
        if (context->IsCancelled()) {
            ++m_owner.m_cancelledUnary;
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
    }

    // Sends make(0), make(1) and so on, then ends or waits according to m_endStreams. A count of
    // zero sends nothing but still opens the stream.
    template <typename Item, typename Make>
    grpc::Status serveStream(grpc::ServerContext* context, grpc::ServerWriter<Item>* writer,
                             Make make) {
        recordAuthorization(context);
        ++m_owner.m_openStreams;
        // Read once, so a later setStreamItems() affects only streams that start after it.
        const int count = m_owner.m_streamItems;
        for (int i = 0; i < count; ++i) {
            // A false Write() means the stream is broken, and further items could not arrive.
            if (!writer->Write(make(i))) {
                break;
            }
        }
        if (!m_owner.m_endStreams) {
            waitForCancel(context);
        }
        if (context->IsCancelled()) {
            ++m_owner.m_cancelledStreams;
        }
        // Lowered after the cancel count is raised, so a test that waits for openStreams() to drop
        // finds cancelledStreams() already up to date.
        --m_owner.m_openStreams;
        return grpc::Status::OK;
    }

    TestCoreServer& m_owner;
};

TestCoreServer::TestCoreServer() : m_services(std::make_unique<Services>(*this)) {}

namespace {

// Starts the server and fills `port` with the one the system picked for the requested port 0. The
// type must be public in TestCoreServer for this free function to name it.
std::unique_ptr<grpc::Server> build(TestCoreServer::Services& services,
                                    std::shared_ptr<grpc::ServerCredentials> credentials,
                                    int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port);
    // Both generated bases derive from grpc::Service, so the conversion would be ambiguous without
    // naming the base.
    builder.RegisterService(static_cast<ncore::Core::Service*>(&services));
    builder.RegisterService(static_cast<hello::Hello::Service*>(&services));
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        throw std::runtime_error("test core server did not start");
    }
    return server;
}

}  // namespace

std::unique_ptr<TestCoreServer> TestCoreServer::plainText() {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<TestCoreServer> server(new TestCoreServer());
    server->m_server =
        build(*server->m_services, grpc::InsecureServerCredentials(), server->m_port);
    return server;
}

std::unique_ptr<TestCoreServer> TestCoreServer::mutualTls(const MutualTls& tls) {
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // This is the trust root for client certificates: the handshake fails for a client that
    // presents none or one that does not verify against it.
    options.pem_root_certs = tls.clientCertificatePem;
    options.pem_key_cert_pairs.push_back({tls.serverKeyPem, tls.serverCertificatePem});
    std::unique_ptr<TestCoreServer> server(new TestCoreServer());
    server->m_server =
        build(*server->m_services, grpc::SslServerCredentials(options), server->m_port);
    return server;
}

TestCoreServer::~TestCoreServer() {
    m_stopping = true;
    // A deadline of now cancels the calls still running instead of letting them finish. Wait()
    // then blocks until the handlers have returned, so none of them touches the members destroyed
    // next.
    m_server->Shutdown(std::chrono::system_clock::now());
    m_server->Wait();
}

void TestCoreServer::failNextCall(int code, std::string message) {
    std::lock_guard lock(m_mutex);
    // Holds one failure at most: a second call before it is used replaces the first. Streams do
    // not pass the gate and leave it in place.
    m_nextFailure = std::make_pair(code, std::move(message));
}

std::vector<std::string> TestCoreServer::helloNames() const {
    std::lock_guard lock(m_mutex);
    return m_helloNames;
}

std::vector<std::string> TestCoreServer::authorizations() const {
    std::lock_guard lock(m_mutex);
    return m_authorizations;
}

std::optional<std::string> TestCoreServer::lastStartConfigPath() const {
    // Empty until the first Start arrives, then the path of the latest one.
    std::lock_guard lock(m_mutex);
    return m_lastStartConfigPath;
}

}  // namespace quil::test
