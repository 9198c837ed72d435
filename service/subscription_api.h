#pragma once

#include "service/service_context.h"

namespace quil::service {

class ServiceServer;

// The three addresses of a user's subscription: the access API's profile (by grant), the app
// API's profile (by the user's 64-character token) and the subscription link "/<token>/" with
// "format=raw". Each answers the text as "text/plain"; an account still being prepared answers
// 409 "provisioning_pending".
class SubscriptionApi {
public:
    explicit SubscriptionApi(ServiceContext context) : m_context(std::move(context)) {}

    void addRoutes(ServiceServer& server);

private:
    void reply(const httplib::Request& request, httplib::Response& response, std::expected<UserRecord, ApiError> user,
               SubscriptionAddress address) const;

    ServiceContext m_context;
};

}  // namespace quil::service
