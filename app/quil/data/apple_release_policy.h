#pragma once

#include "app/core/platform/method_channel.h"
#include "app/quil/domain/ios_published_release.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// The service's release policy for this app: fetches the published document, validates it, and
// keeps the last valid copy in the host's native store (through the access channel) so that the
// published release and the minimum supported build it demands survive restarts and outages.
// Only a fetch whose copy was stored replaces what is known. Owned by the policy backend and held
// by a shared pointer: a check in flight keeps it alive. Used on the app's event loop only.
class AppleReleasePolicy : public std::enable_shared_from_this<AppleReleasePolicy> {
public:
    // Fetches the document at a link: a JSON object, or an error.
    using Loader = std::function<QCoro::Task<nlohmann::ordered_json>(QString link)>;

    // The platform whose document this is; the service files the desktop build under it.
    static constexpr auto kPlatform = "macos";
    static constexpr auto kPackage = "local.tarsen.quilvpn";
    static constexpr qsizetype kMostNotesLength = 4000;
    // The host's store is a local file; an answer later than this counts as failed.
    static constexpr Duration kStoreCallLimit = std::chrono::seconds(10);

    // `channel` is "local.tarsen.quilvpn/access".
    AppleReleasePolicy(MethodChannel channel, Loader loader);

    // The release of a policy document: none when it publishes none. Throws FormatException
    // "Invalid Apple publication schema", "Invalid iOS installer" (an "install_manifest" key in
    // the release, whatever its value) or "Invalid iOS publication" (any other breach).
    static std::optional<IosPublishedRelease> releaseOf(const nlohmann::ordered_json& document);

    // The published release, fetched afresh and stored; when the fetch, its validation or the
    // storing fails, the last known release (from the stored copy or an earlier fetch), and when
    // none is known, that failure.
    QCoro::Task<std::optional<IosPublishedRelease>> latest(QString link);

    const std::optional<IosPublishedRelease>& lastKnown() const { return m_lastKnown; }

    // Its owner is gone: a `latest` in flight fetches and stores nothing more and answers what
    // it knows (or StateError "Release policy is closed"), and so do later calls.
    void close() { m_closed = true; }

private:
    QCoro::Task<void> readStoredCopy();

    MethodChannel m_channel;
    Loader m_loader;
    std::optional<IosPublishedRelease> m_lastKnown;
    bool m_closed = false;
};

}  // namespace quil
