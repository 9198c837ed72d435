/*
 * Answers the probe-session channel by opening and closing proxies. The constructor scripts the
 * channel on the `FakeNativeHost`; from then on a "start" adds a proxy under its session id and a
 * "stop" removes it. The queries defined here read the host's call log, not the open proxies. The
 * scripts hold `this`, so the object must outlive the calls made on the channel.
 */
#include "tests/support/fake_probe_host.h"

#include <set>
#include <utility>

namespace quil::test {
namespace {

const QString kChannel = QStringLiteral("local.tarsen.quilvpn/transport-quality");

}  // namespace

FakeProbeHost::FakeProbeHost(FakeNativeHost& host, Scheduler& scheduler, std::string mappedHost)
    : m_host(host), m_scheduler(scheduler), m_mappedHost(std::move(mappedHost)) {
    m_host.respond(kChannel, QStringLiteral("start"), [this](const nlohmann::ordered_json& arguments) {
        // Taking the refusal out of the member makes it count once, so the "start" after it opens
        // a proxy again. The host turns the thrown error into the reply.
        if (auto refusal = std::exchange(m_refusal, std::nullopt)) {
            throw *refusal;
        }
        auto proxy = std::make_unique<TestConnectProxy>(arguments.at("port").get<int>());
        proxy->requireCredentials("probe", m_password.value_or(arguments.at("password").get<std::string>()));
        proxy->mapHost(m_mappedHost, "127.0.0.1");
        m_proxies[arguments.at("id").get<std::string>()] = std::move(proxy);
        return nlohmann::ordered_json();
    });
    m_host.respond(kChannel, QStringLiteral("stop"), [this](const nlohmann::ordered_json& id) {
        if (m_closeDelay <= Duration(0)) {
            m_proxies.erase(id.get<std::string>());
        } else {
            // The id is copied into the callback because `id` belongs to the call and may be gone
            // when the timer fires.
            m_closing.push_back(m_scheduler.singleShot(
                m_closeDelay, [this, key = id.get<std::string>()]() { m_proxies.erase(key); }));
        }
        return nlohmann::ordered_json();
    });
    m_host.answer(kChannel, QStringLiteral("valid"), true);
}

std::vector<nlohmann::ordered_json> FakeProbeHost::starts() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& call : m_host.calls(kChannel, QStringLiteral("start"))) {
        out.push_back(call.arguments);
    }
    return out;
}

std::vector<nlohmann::ordered_json> FakeProbeHost::leaves() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& start : starts()) {
        // The leaf arrives as JSON text inside the arguments, so it needs a parse of its own.
        out.push_back(nlohmann::ordered_json::parse(start.at("leaf").get<std::string>()));
    }
    return out;
}

std::vector<std::string> FakeProbeHost::stops() const {
    std::vector<std::string> out;
    for (const auto& call : m_host.calls(kChannel, QStringLiteral("stop"))) {
        out.push_back(call.arguments.get<std::string>());
    }
    return out;
}

bool FakeProbeHost::everySessionStopped() const {
    const auto stopped = stops();
    const std::set<std::string> ids(stopped.begin(), stopped.end());
    // A refused start is in the log as well, so it too needs a stop for the result to be true.
    // With no starts at all the result is true.
    for (const auto& start : starts()) {
        if (!ids.contains(start.at("id").get<std::string>())) {
            return false;
        }
    }
    return true;
}

}  // namespace quil::test
