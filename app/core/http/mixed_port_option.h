#pragma once

#include "app/core/container/notifier_provider.h"

namespace quil {

// The core option "mixed-port": the port of the core's local mixed proxy. A stand-in until the
// core option registry exists; its `mixedPort` cell replaces this one.
class MixedPortOption : public Notifier<int> {
public:
    static constexpr int kDefaultPort = 24880;

    int build(CellRef) override { return kDefaultPort; }
    void set(int port) { setState(port); }
};

inline const NotifierProvider<MixedPortOption> mixedPortProvider{"mixedPortProvider"};

}  // namespace quil
