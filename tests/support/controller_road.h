#pragma once

#include "app/core/events/app_log.h"
#include "app/quil/domain/quil_controller.h"
#include "tests/support/connect_road.h"
#include "tests/support/test_origin.h"

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace quil::test {

// The connection controller on the road to a running tunnel (ConnectRoad's container, helper and
// worker): the real operation gateway, the service subscription fetched over TLS from an origin
// in the sandbox's own network, the caches in a temporary folder, the preferences in memory and
// the system clock. The connection status and the statistics reach the controller as the
// controller's cell hands them on; the connectivity check asks the same origin. The controller's
// cell itself is not used: it always starts the connected transport monitor, whose checks need a
// default route the sandbox doesn't have. Made only inside the sandbox; throws when a part
// cannot be made.
class ControllerRoad {
public:
    // The origin's path for the connectivity check.
    static constexpr const char* kCheckPath = "/generate_204";
    // The origin's path for the service subscription.
    static std::string profilePath();

    ControllerRoad();
    ~ControllerRoad();
    ControllerRoad(const ControllerRoad&) = delete;
    ControllerRoad& operator=(const ControllerRoad&) = delete;

    QuilController& controller() { return *m_controller; }
    ConnectRoad& road() { return *m_road; }
    TestOrigin& origin() { return *m_origin; }

    // Waits until the controller shows `state` and no operation holds it.
    void waitFor(TunnelState state);
    // The records of `event` the app's log received since the road was made, oldest first.
    std::vector<AppLog::Record> events(const std::string& event) const;

private:
    std::unique_ptr<ConnectRoad> m_road;
    // Made once the sandbox's loopback is up; the container's cells reach it only when read.
    std::unique_ptr<TestOrigin> m_origin;
    QTemporaryDir m_folder;
    std::shared_ptr<QuilController> m_controller;
    std::vector<AppLog::Record> m_records;
    Subscription m_status;
    Subscription m_statistics;
};

}  // namespace quil::test
