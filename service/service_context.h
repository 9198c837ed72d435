#pragma once

#include "service/api_reply.h"
#include "service/service_clock.h"
#include "service/subscription_document.h"

#include <expected>

namespace httplib {
class Request;
}

namespace quil::service {

class ServiceLog;
class ServiceStore;
class ServiceTokens;
class UploadAllowance;
struct UserRecord;

// What the service's endpoint areas share; every member outlives the listener.
struct ServiceContext {
    ServiceStore& store;
    const ServiceTokens& tokens;
    const ServiceClock& clock;
    const ServiceOrigin& origin;  // filled in once the listener has its port
    ServiceLog& log;
    UploadAllowance& uploads;

    // The holder of the request's bearer grant: 401 "invalid_grant" for a missing, malformed,
    // forged or superseded grant, 403 "access_revoked" for a revoked user.
    std::expected<UserRecord, ApiError> authorize(const httplib::Request& request) const;
    // A new account is ready five seconds after its activation.
    bool ready(const UserRecord& user) const;
    std::string originText() const;
};

}  // namespace quil::service
