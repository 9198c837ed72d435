#pragma once

#include "app/core/http/http_client.h"
#include "app/quil/data/apple_release_policy.h"
#include "host/native_host.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_origin.h"

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quil::test {

// The release policy as the app runs it: the HTTP loader against a TLS origin that stands in for
// the service (under the service's name, trusted through its CA, on the fake clock's scheduler),
// and the host's real access store in a temporary folder behind a NativeHost. The service origin
// in force points at the origin while the rig lives.
class ReleasePolicyRig {
public:
    static constexpr auto kPath = "/api/access/v1/releases/macos";

    ReleasePolicyRig();
    ~ReleasePolicyRig();
    ReleasePolicyRig(const ReleasePolicyRig&) = delete;
    ReleasePolicyRig& operator=(const ReleasePolicyRig&) = delete;

    // A new policy that knows nothing yet, over the rig's store and origin.
    std::shared_ptr<AppleReleasePolicy> policy();

    // The stored policy text, or none; and storing one as the app's earlier run would have.
    std::optional<std::string> stored() const;
    void store(const std::string& text) const;
    // Makes every later save of the policy fail while the stored copy stays readable.
    void breakSaving() const;
    // From now on every fetch, of policies made earlier too, meets a closed port: the service
    // cannot be reached.
    void cutOff();
    // The clients made for fetches so far.
    std::size_t clientsMade() const { return m_clientsMade; }

    std::filesystem::path storeFolder() const;

    FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    host::NativeHost host;

private:
    HttpClientOptions clientOptions();

    QTemporaryDir m_dir;
    std::optional<int> m_closedPort;
    std::size_t m_clientsMade = 0;
};

}  // namespace quil::test
