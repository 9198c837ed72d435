#include "app/features/config_option/notifier/warp_license_notifier.h"

#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/notifier/warp_option_notifier.h"

namespace quil {

bool WarpLicenseNotifier::build(CellRef ref) {
    const auto stored = requireLoadedPreferences(ref)->get(kConsentKey);
    const bool* given = stored ? std::get_if<bool>(&*stored) : nullptr;
    return given != nullptr && *given;
}

QCoro::Task<void> WarpLicenseNotifier::agree() {
    auto self = shared_from_this();
    const KeepAliveLink hold = ref().keepAlive();
    Container& container = ref().container();
    const auto store = requireLoadedPreferences(ref());
    const auto stored = co_await store->set(kConsentKey, true);
    if (!stored) {
        // The consent still holds for this run; it is asked again after a restart.
        Logger::get(QStringLiteral("WarpLicenseNotifier"))
            .warning(QStringLiteral("error storing warp consent"), stored.error());
    }
    if (!isAttached()) {
        co_return;
    }
    // Named before the await: g++ 12 can destroy temporaries of a co_await twice.
    const auto warp = container.notifier(warpOptionNotifierProvider);
    co_await warp->genWarps();
    if (isAttached()) {
        setState(true);
    }
}

}  // namespace quil
