#pragma once

#include "app/nimbrelcore/core_rpc_factory.h"
#include "tests/support/fake_core_client.h"
#include "tests/support/fake_hello_client.h"

#include <set>
#include <vector>

namespace quil::test {

// Channels that never connect (nothing is called on them) with scripted clients: a channel
// answers hello unless the test made it silent, and every core client made is a FakeCoreClient
// the test can reach. Mutual-TLS channels are made the same way; their credentials are ignored.
class FakeCoreRpcFactory final : public CoreRpcFactory {
public:
    explicit FakeCoreRpcFactory(Scheduler* scheduler = nullptr) : m_scheduler(scheduler) {}

    std::shared_ptr<grpc::Channel> plainTextChannel(int port, const std::string& secret) override;
    std::shared_ptr<grpc::Channel> mutualTlsChannel(int port,
                                                    const PinnedTlsCredentials& credentials) override;
    std::shared_ptr<CoreClient> coreClient(std::shared_ptr<grpc::Channel> channel) override;
    std::shared_ptr<HelloClient> helloClient(std::shared_ptr<grpc::Channel> channel) override;

    // Hello on this channel fails with UNAVAILABLE from now on.
    void silence(const std::shared_ptr<grpc::Channel>& channel) { m_silent.insert(channel.get()); }
    // Hello on every channel made from now on fails too.
    void silenceNewChannels(bool silent) { m_silenceNew = silent; }

    const std::vector<std::shared_ptr<grpc::Channel>>& plainTextChannels() const { return m_plain; }
    // The secret each plain-text channel was made with, in the same order.
    const std::vector<std::string>& plainTextSecrets() const { return m_plainSecrets; }
    const std::vector<std::shared_ptr<grpc::Channel>>& mutualTlsChannels() const { return m_tls; }
    std::vector<int> mutualTlsPorts() const { return m_tlsPorts; }
    // Hellos said, in order, with the channel each went to.
    const std::vector<grpc::Channel*>& hellos() const { return m_hellos; }
    std::shared_ptr<FakeCoreClient> clientOn(const std::shared_ptr<grpc::Channel>& channel) const;

private:
    std::shared_ptr<grpc::Channel> make(int port);

    Scheduler* m_scheduler;
    bool m_silenceNew = false;
    std::set<grpc::Channel*> m_silent;
    std::vector<std::shared_ptr<grpc::Channel>> m_plain;
    std::vector<std::string> m_plainSecrets;
    std::vector<std::shared_ptr<grpc::Channel>> m_tls;
    std::vector<int> m_tlsPorts;
    std::vector<grpc::Channel*> m_hellos;
    std::vector<std::pair<grpc::Channel*, std::shared_ptr<FakeCoreClient>>> m_clients;
};

}  // namespace quil::test
