#pragma once

#include "service/guess_brake.h"
#include "service/service_context.h"
#include "service/support_store.h"

#include <chrono>
#include <deque>
#include <map>
#include <expected>
#include <mutex>
#include <string>

namespace quil::service {

class ServiceServer;

// The support console below "/support/black-box/v1/". A device activates with its id, its
// secret and the service's four-digit console code once the owner approved it; an unknown
// device with the right code is kept as a request for approval. The grant is a random token,
// kept as its SHA-256 and bound to the build it was issued for: list and detail calls need the
// token and "X-Quil-Build" equal to that build. Reports come 25 a page, newest first.
// Wrong codes are counted per device, per client address and for the code itself, since the
// client chooses its device id: a device is held back after five in 15 minutes, an address and
// the code wait longer after each wrong code past their allowance.
class ConsoleApi {
public:
    static constexpr int kWrongCodesAllowed = 5;
    static constexpr std::chrono::minutes kWrongCodeWindow{15};
    static constexpr GuessBrake::Policy kSourcePolicy{5, std::chrono::seconds(1), std::chrono::hours(1),
                                                      std::chrono::hours(24)};
    static constexpr GuessBrake::Policy kCodePolicy{10, std::chrono::seconds(1), std::chrono::hours(1),
                                                    std::chrono::hours(24)};
    static constexpr std::size_t kPageSize = 25;

    ConsoleApi(ServiceContext context, SupportStore& store) : m_context(std::move(context)), m_store(store) {}

    void addRoutes(ServiceServer& server);

private:
    void activate(const httplib::Request& request, httplib::Response& response);
    void revoke(const httplib::Request& request, httplib::Response& response);
    void reports(const httplib::Request& request, httplib::Response& response);
    void report(const httplib::Request& request, httplib::Response& response);

    // The grant's record: 401 "invalid_token" for a missing, unknown or revoked token, or a
    // build header that is missing or names another build.
    std::expected<ConsoleTokenRecord, ApiError> authorize(const httplib::Request& request) const;
    Json reportJson(const SupportReport& report) const;
    // Whether `code` is the console's, or the seconds to wait while the device, the address or
    // the code must; a wrong code is counted for all three. Checked and counted at once.
    std::expected<bool, long> checkCode(const std::string& code, const std::string& deviceId,
                                        const std::string& source, ServiceTime now);
    // Seconds until this device may try a code again, or 0. Called under the guesses' lock.
    long lockedFor(const std::string& deviceId, ServiceTime now);

    ServiceContext m_context;
    SupportStore& m_store;
    std::mutex m_guessesMutex;
    std::map<std::string, std::deque<ServiceTime>> m_wrongCodes;
    GuessBrake m_sourceGuesses{kSourcePolicy};
    GuessBrake m_codeGuesses{kCodePolicy};
};

}  // namespace quil::service
