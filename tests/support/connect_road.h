#pragma once

#include "app/core/container/container.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "app/quil/domain/vpn_mode.h"
#include "host/native_host.h"
#include "tests/support/helper_sandbox.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace quil::test {

// The parts of the road from a mode to a running tunnel, over one sandboxed helper: a container
// with the real profile repository, core service and connection cells, the in-process stand-in
// core, and the host's native side relaying the helper channel to the real helper. Made only
// inside the sandbox's namespaces (HelperSandbox::inside); throws when a part cannot be made.
class ConnectRoad {
public:
    // `overrides` name further cells of the container (not those the road sets itself).
    explicit ConnectRoad(std::vector<Override> overrides = {});
    ~ConnectRoad();
    ConnectRoad(const ConnectRoad&) = delete;
    ConnectRoad& operator=(const ConnectRoad&) = delete;

    Container& container() { return *m_container; }
    HelperSandbox& sandbox() { return m_sandbox; }
    // The app's native side, with the product's handlers installed.
    host::NativeHost& host() { return m_host; }

    // The first mode of the service's subscription fixture as the core's configuration text,
    // made by the mode configuration builder.
    QString modeConfiguration();
    // Makes `configuration` the active profile's content, as a connect does (added when no
    // profile is active, else written over the active one), and answers that profile.
    ProfileEntity writeActiveProfile(const QString& configuration);

private:
    HelperSandbox m_sandbox;
    host::NativeHost m_host;
    QTemporaryDir m_folder;
    CoreRpcFactory m_rpc;
    NimbrelCoreLoader m_loader;
    std::shared_ptr<CoreInterfaceMacOS> m_core;
    std::unique_ptr<Container> m_container;
    std::optional<VpnMode> m_mode;
};

}  // namespace quil::test
