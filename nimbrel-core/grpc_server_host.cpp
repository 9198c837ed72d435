#include "nimbrel-core/grpc_server_host.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "nimbrel-core/registered_client_verifier.h"
#include "nimbrel-core/self_signed_identity.h"

namespace nimbrel {
namespace {

constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";
// For unary calls in flight; the streams, which would never end within it, are ended first.
constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
// Threads answering calls: a slow call (a start) leaves the others free to answer the rest.
constexpr int kQueueThreads = 4;

bool isLoopbackAddress(std::string_view address) {
    if (!address.starts_with(kLoopbackPrefix))
        return false;
    const auto port = address.substr(kLoopbackPrefix.size());
    if (port.empty() || port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int number = std::stoi(std::string(port));
    return number >= 1 && number <= 65535;
}

std::shared_ptr<grpc::ServerCredentials> mutualTls(const GrpcServerHost::Tls& tls) {
    using namespace grpc::experimental;
    auto provider =
        std::make_shared<StaticDataCertificateProvider>(std::vector<IdentityKeyCertPair>{
            {tls.identity.privateKeyPem(), tls.identity.certificatePem()}});
    TlsServerCredentialsOptions options(provider);
    options.watch_identity_key_cert_pairs();
    // The chain is not checked against roots: every client certificate is self-signed and is
    // pinned exactly by the verifier instead.
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
    options.set_certificate_verifier(
        ExternalCertificateVerifier::Create<RegisteredClientVerifier>(tls.clients));
    return TlsServerCredentials(options);
}

// A loopback connection from the app stays open for the whole run, mostly quiet: no pings
// that would wake both ends while nothing happens (the server's keepalive ping every two hours,
// the bandwidth probe after each read, whose window gains nothing on loopback).
void quietIdleConnections(grpc::ServerBuilder& builder) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, std::numeric_limits<int>::max());
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
}

}  // namespace

GrpcServerHost::GrpcServerHost(CoreEngine& engine, std::string_view secret, CallScope scope)
    : m_check(secret),
      m_scope(std::move(scope)),
      m_core(engine, m_check, m_scope),
      m_hello(engine, m_check, m_scope) {}

GrpcServerHost::~GrpcServerHost() {
    shutdown();
}

std::expected<std::unique_ptr<GrpcServerHost>, std::string> GrpcServerHost::start(
    const std::string& listenAddress, CoreEngine& engine, const Tls* tls, std::string_view secret,
    CallScope scope) {
    if (!isLoopbackAddress(listenAddress)) {
        return std::unexpected("the listen address must be 127.0.0.1 with a port");
    }
    if (tls == nullptr && secret.empty())
        return std::unexpected("a plain-text core needs a secret");
    std::unique_ptr<GrpcServerHost> host(new GrpcServerHost(engine, secret, std::move(scope)));
    grpc::ServerBuilder builder;
    int boundPort = 0;
    builder.AddListeningPort(listenAddress,
                             tls != nullptr ? mutualTls(*tls) : grpc::InsecureServerCredentials(),
                             &boundPort);
    // One server per port: without this a second core could share a port with the first.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    quietIdleConnections(builder);
    builder.RegisterService(host->m_core.service());
    builder.RegisterService(host->m_hello.service());
    host->m_queue = std::make_unique<ServerQueue>(builder.AddCompletionQueue());
    host->m_server = builder.BuildAndStart();
    if (!host->m_server || boundPort == 0) {
        host->m_server.reset();
        return std::unexpected("cannot listen on " + listenAddress);
    }
    host->m_core.listen(*host->m_queue);
    host->m_hello.listen(*host->m_queue);
    host->m_queue->start(kQueueThreads);
    return host;
}

void GrpcServerHost::shutdown() {
    if (!m_server)
        return;
    m_core.closeStreams();
    m_server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    m_server->Wait();
    // Only now: the calls still ending hand their last operations to the queue's threads.
    m_queue->shutdown();
    m_server.reset();
}

}  // namespace nimbrel
