#pragma once

#include "tests/support/fake_native_host.h"
#include "tests/support/test_connect_proxy.h"

#include "app/core/time/clock.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::test {

// The host's side of the probe-session channel, scripted on a FakeNativeHost as the real host
// behaves: "start" opens a tunnelling proxy on the loopback port it is given, which wants the
// user "probe" and the session's password and reaches `mappedHost` at 127.0.0.1; "stop" closes
// it; "valid" answers true. To answer "valid" or "connectedPath" otherwise, a test forgets the
// method's script on the FakeNativeHost and scripts its own. Sessions are read from the
// FakeNativeHost's call log.
class FakeProbeHost {
public:
    FakeProbeHost(FakeNativeHost& host, Scheduler& scheduler, std::string mappedHost);

    // The proxies of sessions started from now on want this password instead of their own.
    void requirePassword(std::string password) { m_password = std::move(password); }
    // A stopped session's proxy stays open this long after "stop" was answered, so a test sees
    // what the app ends by itself.
    void closeProxiesLate(Duration delay) { m_closeDelay = delay; }
    // The next "start" is answered with `error`, and opens nothing.
    void refuseNextStart(PlatformException error) { m_refusal = std::move(error); }

    // The arguments of every "start", in order.
    std::vector<nlohmann::ordered_json> starts() const;
    // The leaf of every "start", decoded.
    std::vector<nlohmann::ordered_json> leaves() const;
    // The ids of every "stop", in order.
    std::vector<std::string> stops() const;
    // Whether every session started was stopped afterwards.
    bool everySessionStopped() const;
    // Sessions whose proxy is still open.
    std::size_t openSessions() const { return m_proxies.size(); }

private:
    FakeNativeHost& m_host;
    Scheduler& m_scheduler;
    Duration m_closeDelay{0};
    std::vector<Timer> m_closing;
    std::string m_mappedHost;
    std::optional<std::string> m_password;
    std::optional<PlatformException> m_refusal;
    std::map<std::string, std::unique_ptr<TestConnectProxy>> m_proxies;
};

}  // namespace quil::test
