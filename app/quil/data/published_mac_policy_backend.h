#pragma once

#include "app/quil/data/apple_release_policy.h"
#include "app/quil/data/manual_ios_update_backend.h"

#include <memory>
#include <optional>

namespace quil {

// The update checker's backend on the desktop: the installed app (from its base) and the latest
// release the service's release policy publishes. Owned by the update checker; shares the policy
// with the fetch in flight.
class PublishedMacPolicyBackend final : public ManualIosUpdateBackend {
public:
    // `link` is the policy's link on the service origin (ReleasePolicyLoader::endpoint()).
    PublishedMacPolicyBackend(AppInfoReader readAppInfo, std::shared_ptr<AppleReleasePolicy> policy, QString link);

    // AppleReleasePolicy::latest of the policy's link.
    QCoro::Task<std::optional<IosPublishedRelease>> latest() const;
    // Also closes the policy, so a check in flight fetches nothing more.
    void dispose() override;

private:
    std::shared_ptr<AppleReleasePolicy> m_policy;
    QString m_link;
};

}  // namespace quil
