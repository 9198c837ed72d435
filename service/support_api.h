#pragma once

#include "service/service_context.h"
#include "service/upload_allowance.h"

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

    // What each device and each local user may store an hour. A user gets twice a device's
    // allowance everywhere: room for a second installation. An app's event journal holds at most
    // 1 MiB, so a device's whole backlog passes at once; the app sends at most 40 events every
    // 30 s, a few hundred bytes each, and normally far fewer.
    static constexpr UploadAllowance::Policy kEventUploads{
        "events", UploadAllowance::Rate{1024 * 1024, std::chrono::hours(1)},
        UploadAllowance::Rate{2048 * 1024, std::chrono::hours(1)}, UploadAllowance::Lasting::kept};
    // A run of the measurement upload sends at most 20 records of at most 16 KiB.
    static constexpr UploadAllowance::Policy kMeasurementUploads{
        "measurements", UploadAllowance::Rate{320 * 1024, std::chrono::hours(1)},
        UploadAllowance::Rate{640 * 1024, std::chrono::hours(1)}, UploadAllowance::Lasting::kept};
    // The app's report form stays under 60 KiB: eight reports an hour for the holder of a grant.
    static constexpr UploadAllowance::Policy kReportUploads{
        "reports", UploadAllowance::Rate{512 * 1024, std::chrono::hours(1)},
        UploadAllowance::Rate{1024 * 1024, std::chrono::hours(1)}, UploadAllowance::Lasting::kept};
    // A form page stores a session for an hour and its request key for a day. Every support
    // operation of the app opens one: an event upload every 30 s at the most, a measurement
    // upload every 5 min, and what the user starts.
    static constexpr UploadAllowance::Policy kFormPages{
        "form pages", std::nullopt, UploadAllowance::Rate{240, std::chrono::hours(1)},
        UploadAllowance::Lasting::expiring};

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
