#pragma once

#include "host/home_network_gateway.h"

namespace quil::test {

// A default gateway the test sets: `gateway` is what every read answers, and `reads` counts them.
class FakeGatewayReader final : public host::GatewayReader {
public:
    std::optional<host::DefaultGateway> read() override {
        ++reads;
        return gateway;
    }

    // Behind the router with this hardware address.
    void joinRouter(const std::string& hardwareAddress) {
        gateway = host::DefaultGateway{"192.168.8.1", "wlan0", hardwareAddress};
    }
    void leave() { gateway.reset(); }

    std::optional<host::DefaultGateway> gateway;
    int reads = 0;
};

}  // namespace quil::test
