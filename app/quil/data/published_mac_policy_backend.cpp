/*
 * Answers the update check by asking the shared release policy about one fixed link, leaves the
 * installed app to the base class, and on disposal shuts down the base before the policy.
 */
#include "app/quil/data/published_mac_policy_backend.h"

namespace quil {

PublishedMacPolicyBackend::PublishedMacPolicyBackend(AppInfoReader readAppInfo,
                                                     std::shared_ptr<AppleReleasePolicy> policy, QString link)
    : ManualIosUpdateBackend(std::move(readAppInfo)), m_policy(std::move(policy)), m_link(std::move(link)) {}

QCoro::Task<std::optional<IosPublishedRelease>> PublishedMacPolicyBackend::latest() const {
    return m_policy->latest(m_link);
}

void PublishedMacPolicyBackend::dispose() {
    ManualIosUpdateBackend::dispose();
    m_policy->close();
}

}  // namespace quil
