#pragma once

#include "app/quil/data/subscription_source.h"
#include "app/quil/domain/access_backend.h"

#include <memory>

namespace quil {

class PersonalAccess;

// The user's own subscription, fetched from the access API's profile endpoint with the session
// the access model holds. Only the exact profile URL is fetched; a text that arrives after the
// session changed is dropped. A revoked answer retires the access on the model's chain before
// its sentence is raised. Every failure is a SubscriptionException with a Russian sentence.
class PersonalSubscriptionSource final : public SubscriptionSource {
public:
    PersonalSubscriptionSource(std::shared_ptr<PersonalAccess> access, std::shared_ptr<AccessBackend> backend);

    QCoro::Task<SubscriptionSnapshot> fetch(QString address, CancellationToken cancelled) override;

private:
    static QCoro::Task<SubscriptionSnapshot> run(std::shared_ptr<PersonalAccess> access,
                                                 std::shared_ptr<AccessBackend> backend, QString address,
                                                 CancellationToken cancelled);

    std::shared_ptr<PersonalAccess> m_access;
    std::shared_ptr<AccessBackend> m_backend;
};

}  // namespace quil
