#pragma once

#include "service/service_context.h"
#include "service/service_store.h"
#include "service/upload_allowance.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

namespace quil::service {

class ServiceServer;

// The access API below "/api/access/v1/": activation, status ("seen"), the user's invitation and
// its replacement, the Telegram proxy share and the transport observation upload. Bodies are
// checked before anything is stored; refusals are {"error": key} with the statuses the app maps.
class AccessApi {
public:
    static constexpr int kUploadsPerMinute = 10;
    // The app queues at most 120 records of a few hundred bytes each and sends them twelve at a
    // time; a user, by its grant, may store about eight such queues an hour, a local user twice
    // that.
    static constexpr UploadAllowance::Policy kObservationUploads{
        "observations", UploadAllowance::Rate{256 * 1024, std::chrono::hours(1)},
        UploadAllowance::Rate{512 * 1024, std::chrono::hours(1)}, UploadAllowance::Lasting::kept};

    explicit AccessApi(ServiceContext context) : m_context(std::move(context)) {}

    void addRoutes(ServiceServer& server);

private:
    void activate(const httplib::Request& request, httplib::Response& response);
    void seen(const httplib::Request& request, httplib::Response& response);
    void invitation(const httplib::Request& request, httplib::Response& response);
    void replaceInvitation(const httplib::Request& request, httplib::Response& response);
    void telegramProxy(const httplib::Request& request, httplib::Response& response);
    void observations(const httplib::Request& request, httplib::Response& response);

    // The grant's holder and the JSON body, or nothing once the refusal has been answered.
    std::optional<std::pair<UserRecord, Json>> authorizedBody(const httplib::Request& request,
                                                              httplib::Response& response, std::size_t limit) const;
    Json invitationReply(const InvitationRecord& invitation) const;
    // Seconds until another upload is allowed, or 0 when this one counts and may go on.
    long uploadWait(const std::string& userId);

    ServiceContext m_context;
    std::mutex m_uploadsMutex;
    std::map<std::string, std::deque<ServiceTime>> m_uploads;
};

}  // namespace quil::service
