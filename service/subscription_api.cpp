/*
 * Registers three GET routes that identify the user in different ways and pass either the user or
 * an error to one shared reply. That reply decides on revocation and readiness before it writes
 * the subscription text. The handlers capture this object, so it must outlive the server's use of
 * them.
 */
#include "service/subscription_api.h"

#include "service/service_server.h"
#include "service/service_store.h"
#include "service/service_tokens.h"

#include <httplib.h>

namespace quil::service {

namespace {

const ApiError kInvalidToken{401, "invalid_token"};
const ApiError kNotFound{404, "not_found"};

}  // namespace

void SubscriptionApi::addRoutes(ServiceServer& server) {
    server.add({"GET", "/api/access/v1/profile", "access/profile", 0,
                [this](const httplib::Request& request, httplib::Response& response) {
                    reply(request, response, m_context.authorize(request), SubscriptionAddress::accessProfile);
                }});
    server.add({"GET", "/api/app/v1/profile", "app/profile", 0,
                [this](const httplib::Request& request, httplib::Response& response) {
                    // A missing bearer token, one that fails its check and one whose user is not
                    // in the store all end as the same 401.
                    const auto token = api::bearer(request);
                    const auto userId = token ? m_context.tokens.checkAppToken(*token) : std::nullopt;
                    auto user = userId ? m_context.store.user(*userId) : std::nullopt;
                    reply(request, response, user ? std::expected<UserRecord, ApiError>(*user) : std::unexpected(kInvalidToken),
                          SubscriptionAddress::appProfile);
                }});
    // The pattern is wider than a link token's 75 characters; other lengths still reach the
    // handler and get 404 from the token check.
    server.add({"GET", "/[A-Za-z0-9_-]{24,160}/", "subscription-link", 0,
                [this](const httplib::Request& request, httplib::Response& response) {
                    // Exactly one "format" is accepted, so "format=raw&format=raw" counts two and
                    // answers 404.
                    if (request.get_param_value_count("format") != 1 || request.get_param_value("format") != "raw") {
                        return api::replyError(response, kNotFound);
                    }
                    // Cuts the slash at each end, which the route pattern guarantees: a path of 77
                    // characters leaves the 75 of the token.
                    const std::string token = request.path.substr(1, request.path.size() - 2);
                    const auto userId = m_context.tokens.checkLinkToken(token);
                    auto user = userId ? m_context.store.user(*userId) : std::nullopt;
                    reply(request, response, user ? std::expected<UserRecord, ApiError>(*user) : std::unexpected(kNotFound),
                          SubscriptionAddress::link);
                }});
}

void SubscriptionApi::reply(const httplib::Request& request, httplib::Response& response,
                            std::expected<UserRecord, ApiError> user, SubscriptionAddress address) const {
    if (!user) {
        return api::replyError(response, user.error());
    }
    // Revocation is tested before readiness, so a revoked user who is also not ready gets 403 and
    // not 409.
    if (user->revoked) {
        return api::replyError(response, {403, "access_revoked"});
    }
    if (!m_context.ready(*user)) {
        return api::replyError(response, {409, "provisioning_pending"});
    }
    // A request without the header announces nothing, and the text then leaves out the optional
    // marker lines.
    const auto capabilities = SubscriptionCapabilities::parse(request.get_header_value("X-Quil-Capabilities"));
    api::replyText(response, subscriptionDocument(m_context.tokens, *user, m_context.origin, address, capabilities));
}

}  // namespace quil::service
