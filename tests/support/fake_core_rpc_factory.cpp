/*
 * Hands out real channel objects with fake clients on them, and keeps records by which a test can
 * find both again. A channel's address is its identity throughout: make() marks it silent while
 * `m_silenceNew` is set, and helloClient() later looks that mark up to script a failure.
 */
#include "tests/support/fake_core_rpc_factory.h"

#include "app/nimbrelcore/grpc/core_channel_factory.h"

namespace quil::test {

std::shared_ptr<grpc::Channel> FakeCoreRpcFactory::make(int port) {
    // A real channel object, so identities compare as in the app; it connects only when called,
    // and the fake clients never call it.
    auto channel = CoreChannelFactory::plainText(port, {});
    if (m_silenceNew) {
        m_silent.insert(channel.get());
    }
    return channel;
}

std::shared_ptr<grpc::Channel> FakeCoreRpcFactory::plainTextChannel(int port,
                                                                    const std::string& secret) {
    m_plainSecrets.push_back(secret);
    // The kept copy holds the channel alive, so its address can't pass to a later channel while
    // other records go by it.
    m_plain.push_back(make(port));
    return m_plain.back();
}

std::shared_ptr<grpc::Channel> FakeCoreRpcFactory::mutualTlsChannel(
    int port, const PinnedTlsCredentials& /*credentials*/) {
    m_tls.push_back(make(port));
    m_tlsPorts.push_back(port);
    return m_tls.back();
}

std::shared_ptr<CoreClient> FakeCoreRpcFactory::coreClient(std::shared_ptr<grpc::Channel> channel) {
    auto client = std::make_shared<FakeCoreClient>(m_scheduler);
    m_clients.emplace_back(channel.get(), client);
    return client;
}

std::shared_ptr<HelloClient> FakeCoreRpcFactory::helloClient(std::shared_ptr<grpc::Channel> channel) {
    m_hellos.push_back(channel.get());
    auto hello = std::make_shared<FakeHelloClient>(m_scheduler);
    if (m_silent.contains(channel.get())) {
        hello->helloScript.enqueueGrpcError(GrpcError::kUnavailable, QStringLiteral("silent"));
    }
    return hello;
}

std::shared_ptr<FakeCoreClient> FakeCoreRpcFactory::clientOn(
    const std::shared_ptr<grpc::Channel>& channel) const {
    // Searched from the newest, so a channel given two clients answers with the later one, and a
    // channel without a client answers null.
    for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it) {
        if (it->first == channel.get()) {
            return it->second;
        }
    }
    return nullptr;
}

}  // namespace quil::test
