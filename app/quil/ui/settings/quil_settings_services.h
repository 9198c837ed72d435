#pragma once

#include "app/core/time/clock.h"

#include <functional>
#include <memory>

namespace quil {

class AccessBackend;
class BinaryMessenger;
class Container;
class HapticFeedback;
class ShareSheet;
class UrlLauncher;
class ViewEnvironment;

// What the settings page and its tiles take from around them.
struct QuilSettingsServices {
    std::shared_ptr<ViewEnvironment> environment;
    std::shared_ptr<ShareSheet> shareSheet;        // the invitation card's
    std::shared_ptr<UrlLauncher> launcher;         // opens the Telegram proxy links
    std::shared_ptr<HapticFeedback> haptics;       // the selection click before each action
    // Makes the access API client of one proxy request.
    std::function<std::shared_ptr<AccessBackend>()> accessBackend;
    BinaryMessenger* messenger = nullptr;  // the home-network setting's channel; none: no setting
    Scheduler* scheduler = nullptr;

    // The app's, from its container's cells.
    static QuilSettingsServices from(Container& container);
};

}  // namespace quil
