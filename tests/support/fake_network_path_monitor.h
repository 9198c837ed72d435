#pragma once

#include "host/network_path_monitor.h"

namespace quil::test {

// A default path the test sets by hand; `change` settles at once and sends its event.
class FakeNetworkPathMonitor final : public host::NetworkPathMonitor {
public:
    explicit FakeNetworkPathMonitor(std::optional<host::NetworkPath> path = std::nullopt) : m_path(std::move(path)) {}
    ~FakeNetworkPathMonitor() override { m_changes.close(); }

    std::optional<host::NetworkPath> current() const override { return m_path; }
    Stream<TransportNetwork> changes() const override { return m_changes.stream(); }

    void change(std::optional<host::NetworkPath> path) {
        m_path = std::move(path);
        m_changes.add(m_path ? m_path->route.network : TransportNetwork::unknown);
    }

private:
    std::optional<host::NetworkPath> m_path;
    StreamController<TransportNetwork> m_changes;
};

}  // namespace quil::test
