#pragma once

#include "service/service_context.h"

#include <cstddef>
#include <optional>
#include <string>

namespace quil::service {

class ServiceServer;
class SupportStore;

// The support endpoints below "/support/": the form page that opens a support session (a csrf
// cookie and hidden fields), the form's submission, product event upload, ping, the speed
// transfers and the measurement upload. A session lives an hour; its request key a day, so a
// report resent after its session ended still makes one report. "ping" needs nothing; the
// others refuse with 403 unless they carry a live session's csrf as the form or the speed
// test sends it.
class SupportApi {
public:
    static constexpr std::size_t kEventBodyLimit = 256 * 1024;
    static constexpr std::size_t kEventsPerUpload = 40;
    static constexpr std::size_t kSubmitBodyLimit = 128 * 1024;
    static constexpr std::size_t kDownloadBytes = 2097152;
    static constexpr std::size_t kUploadLimit = 1048576;
    static constexpr long kDescriptionUnits = 2000;

    SupportApi(ServiceContext context, SupportStore& store);

    void addRoutes(ServiceServer& server);

private:
    void formPage(const httplib::Request& request, httplib::Response& response);
    void submit(const httplib::Request& request, httplib::Response& response);
    void appEvents(const httplib::Request& request, httplib::Response& response);
    void download(const httplib::Request& request, httplib::Response& response);
    void upload(const httplib::Request& request, httplib::Response& response);
    void measurements(const httplib::Request& request, httplib::Response& response);

    // The cookie equals "X-Vaziz-Speed-CSRF" and names a live session.
    bool speedSession(const httplib::Request& request) const;
    // The session's start mark when the cookie equals `csrf` and names a live session.
    std::optional<long long> formSession(const httplib::Request& request, const std::string& csrf) const;
    // The holder of a valid grant sent with the request; anonymous otherwise.
    std::optional<std::string> reporter(const httplib::Request& request) const;

    ServiceContext m_context;
    SupportStore& m_store;
    // Random bytes, so no compression on the way can make the transfer look faster.
    const std::string m_downloadBody;
};

}  // namespace quil::service
