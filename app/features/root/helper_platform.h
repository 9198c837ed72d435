#pragma once

#include "app/core/container/provider.h"
#include "app/core/utils/clipboard.h"

#include <QString>

#include <memory>

namespace quil {

// How the system runs the privileged tunnel helper, which decides what the helper-permission page
// asks of the user: a background item the user switches on in the system settings (macOS), or a
// root service that an administrator starts (Linux, this build's host). Chosen once, when the
// app's root is made.
struct HelperPlatform {
    enum class Kind { macOSBackgroundItem, linuxRootService };

    Kind kind = Kind::linuxRootService;
    // Linux: the helper program to start by hand where systemd is absent.
    QString helperProgram;
    // Linux: where the page's button puts the command to run.
    std::shared_ptr<Clipboard> clipboard;

    static HelperPlatform macOS() { return {.kind = Kind::macOSBackgroundItem}; }
    // The helper beside the running program, as the install lays them out.
    static HelperPlatform linuxRootService(std::shared_ptr<Clipboard> clipboard);
};

HelperPlatform makeHelperPlatform(CellRef ref);

inline const Provider<HelperPlatform> helperPlatformProvider{"helperPlatformProvider", &makeHelperPlatform};

}  // namespace quil
