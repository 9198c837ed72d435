#pragma once

#include "app/core/container/notifier_provider.h"

namespace quil {

// Whether the app runs in debug mode: the stored "debug_mode" switch, on by default only in the
// `dev` environment. Read once when the cell is made; nothing in the app writes it.
class DebugModeNotifier : public Notifier<bool> {
public:
    static inline const QString kKey = QStringLiteral("debug_mode");

    bool build(CellRef ref) override;
};

inline const NotifierProvider<DebugModeNotifier> debugModeNotifierProvider{"debugModeNotifierProvider"};

}  // namespace quil
