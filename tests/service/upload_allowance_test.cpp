#include "service/upload_allowance.h"

#include "service/access_api.h"
#include "service/quil_service.h"
#include "service/service_codec.h"
#include "service/service_store.h"
#include "service/service_tokens.h"
#include "service/support_api.h"
#include "service/support_store.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Json;

const std::string kEvents = "/support/app-events";
const std::string kMeasurements = "/support/measurements";
const std::string kSubmit = "/support/submit";
const std::string kObservations = "/api/access/v1/transport/observations";

// Records about as large as each endpoint takes, so that a few uploads reach an allowance.
Json event(const std::string& installation) {
    return Json{{"schema", 1},
                {"id", codec::randomId()},
                {"installation_id", installation},
                {"app_version", "1.0.0+1"},
                {"at", "2026-03-01T10:00:00.000Z"},
                {"platform", "macos"},
                {"event", "appStart"},
                {"dropped", 0},
                {"detail", std::string(5000, 'e')}};
}

Json measurement(const std::string& installation) {
    return Json{{"schema", 1},
                {"id", codec::randomId()},
                {"installation_id", installation},
                {"pad", std::string(15000, 'm')}};
}

Json observation() {
    Json checks = Json::array();
    for (int i = 0; i < 16; ++i) {
        checks.push_back({{"transport", "transport-" + std::to_string(i) + std::string(24, 't')},
                          {"attempts", 1000},
                          {"successes", 1000},
                          {"latency_ms", 600000}});
    }
    return Json{
        {"id", codec::randomId()}, {"at", 1'700'000'000}, {"network", "wifi"}, {"checks", checks}};
}

class UploadAllowanceTest : public ::testing::Test {
protected:
    // A storing endpoint as clients use it: one upload of a fresh record from a device (its
    // installation, or the user whose grant it sends), and what the endpoint's store keeps.
    struct Endpoint {
        const char* name;
        std::function<Answer(int device)> upload;
        std::function<std::size_t()> stored;
        UploadAllowance::Policy policy;
    };

    std::string installation(int device) {
        auto [found, added] = m_installations.try_emplace(device);
        if (added) {
            found->second = codec::randomId();
        }
        return found->second;
    }
    std::string grant(ServiceFixture& service, int device) {
        auto [found, added] = m_grants.try_emplace(device);
        if (added) {
            found->second = service.service().tokens().grant(service.activateUser(), 1);
        }
        return found->second;
    }

    Answer uploadEvents(ServiceFixture& service, int device) {
        test::ServiceClient client(service);
        const test::SupportSession session = test::openSupportSession(client);
        Json events = Json::array();
        for (std::size_t i = 0; i < SupportApi::kEventsPerUpload; ++i) {
            events.push_back(event(installation(device)));
        }
        return client.post(kEvents, Json{{"schema", 1}, {"events", events}}.dump(),
                           "application/json", session.speedHeaders());
    }
    Answer uploadMeasurement(ServiceFixture& service, int device) {
        test::ServiceClient client(service);
        const test::SupportSession session = test::openSupportSession(client);
        return client.post(kMeasurements, measurement(installation(device)).dump(),
                           "application/json", session.speedHeaders());
    }
    Answer uploadReport(ServiceFixture& service, int device) {
        test::ServiceClient client(service);
        const test::SupportSession session = test::openSupportSession(client);
        const std::string body = test::formBody(
            {{"csrf", session.csrf},
             {"request_key", session.requestKey},
             {"started_at", session.startedAt},
             {"description", "Режим: Smart\nНе открывается сайт"},
             {"client_info",
              Json{{"platform", "macos"}, {"pad", std::string(50000, 'r')}}.dump()}});
        return client.post(kSubmit, body, "application/x-www-form-urlencoded",
                           {{"Cookie", "vaziz_feedback_csrf=" + session.csrf},
                            {"Authorization", "Bearer " + grant(service, device)}});
    }
    Answer uploadObservations(ServiceFixture& service, int device) {
        Json events = Json::array();
        for (int i = 0; i < 34; ++i) {
            events.push_back(observation());
        }
        return test::ServiceClient(service).postJson(kObservations, Json{{"events", events}},
                                                     grant(service, device));
    }

    std::vector<Endpoint> endpoints(ServiceFixture& service) {
        const auto support = [&service]() { return service.supportStore().uploadedBytes(); };
        const auto access = [&service]() { return service.service().store().observationBytes(); };
        const auto on = [this,
                         &service](Answer (UploadAllowanceTest::*upload)(ServiceFixture&, int)) {
            return
                [this, &service, upload](int device) { return (this->*upload)(service, device); };
        };
        return {
            {"events", on(&UploadAllowanceTest::uploadEvents), support, SupportApi::kEventUploads},
            {"measurements", on(&UploadAllowanceTest::uploadMeasurement), support,
             SupportApi::kMeasurementUploads},
            {"reports", on(&UploadAllowanceTest::uploadReport), support,
             SupportApi::kReportUploads},
            {"observations", on(&UploadAllowanceTest::uploadObservations), access,
             AccessApi::kObservationUploads},
        };
    }

    ServiceFixture fixture;

private:
    std::map<int, std::string> m_installations;
    std::map<int, std::string> m_grants;
};

// Without any login a client stored 13,482 events (111 MB) in 21 s. Now each device stores its
// allowance and is refused with a time to come back, other devices of the same local user go on
// until the user's allowance is spent, and an hour later the first device stores again; the same
// holds for each endpoint that keeps what it is sent.
TEST_F(UploadAllowanceTest, FloodsAreRefusedPastEachDevicesAndEachUsersAllowance) {
    for (const Endpoint& endpoint : endpoints(fixture)) {
        const std::size_t device = endpoint.policy.device->amount;
        const std::size_t user = endpoint.policy.peer.amount;
        const std::size_t before = endpoint.stored();
        const auto added = [&]() { return endpoint.stored() - before; };
        Answer answer;
        while ((answer = endpoint.upload(0)).status == 200 && added() <= 2 * user) {
        }
        EXPECT_EQ(answer.status, 429) << endpoint.name;
        EXPECT_EQ(answer.error(), "too_many_requests") << endpoint.name;
        EXPECT_GT(std::atol(answer.header("Retry-After").c_str()), 0) << endpoint.name;
        EXPECT_LE(added(), device) << endpoint.name;
        EXPECT_GT(added(), device / 2)
            << endpoint.name << ": the device's uploads up to then are kept";

        int other = 1;
        while ((answer = endpoint.upload(other)).status == 200 && added() <= 2 * user) {
            ++other;
        }
        EXPECT_EQ(answer.status, 429) << endpoint.name;
        EXPECT_GT(added(), device)
            << endpoint.name << ": the user's other devices had their own allowance";
        EXPECT_LE(added(), user) << endpoint.name;

        const std::size_t spent = added();
        fixture.clock().advance(1h);
        EXPECT_EQ(endpoint.upload(0).status, 200) << endpoint.name << ": an hour refills it";
        EXPECT_GT(added(), spent) << endpoint.name;
    }
}

// A form page stores a session for an hour and its request key for a day, so a local user opens
// at most its allowance of them an hour; an hour later it may open more.
TEST_F(UploadAllowanceTest, FormPagesAreRefusedPastTheUsersAllowance) {
    test::ServiceClient client(fixture);
    const std::size_t allowance = SupportApi::kFormPages.peer.amount;
    std::size_t opened = 0;
    Answer page;
    while ((page = client.get("/support/")).status == 200 && opened <= 2 * allowance) {
        ++opened;
    }
    EXPECT_EQ(opened, allowance);
    EXPECT_EQ(page.status, 429);
    EXPECT_EQ(page.error(), "too_many_requests");
    EXPECT_GT(std::atol(page.header("Retry-After").c_str()), 0);
    fixture.clock().advance(1h);
    EXPECT_EQ(client.get("/support/").status, 200);
}

// Everything uploads keep stays under one total, counted again from the stores at each start;
// past it every storing endpoint answers 507 and stores nothing, while form pages, which expire,
// are still given. The endpoints are filled largest record first, so that each meets the total
// with less room left than its own record takes.
TEST_F(UploadAllowanceTest, UploadsStopAtTheTotalWith507) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("quil-upload-total-" + codec::randomId());
    constexpr std::size_t kRoom = 512 * 1024;
    constexpr std::size_t kTotal = QuilService::kUploadTotal;
    {
        ServiceFixture first({.dataDir = folder});
        std::vector<UploadedEvent> filling;
        for (std::size_t size = first.supportStore().uploadedBytes(); size < kTotal - kRoom;) {
            const std::size_t record = std::min<std::size_t>(64 * 1024, kTotal - kRoom - size);
            filling.push_back({codec::randomId(), std::string(record, 'f'), std::nullopt});
            size += record;
        }
        first.supportStore().storeEvents(std::nullopt, filling, first.clock().now());
    }
    {
        ServiceFixture again({.dataDir = folder});
        const auto stored = [&]() {
            return again.supportStore().uploadedBytes() +
                   again.service().store().observationBytes();
        };
        ASSERT_EQ(stored(), kTotal - kRoom);
        std::vector<Endpoint> endpoints = this->endpoints(again);
        std::swap(endpoints[1], endpoints[3]);  // events, observations, reports, measurements
        int device = 0;
        for (const Endpoint& endpoint : endpoints) {
            Answer answer;
            while ((answer = endpoint.upload(++device)).status == 200 && stored() <= kTotal) {
            }
            EXPECT_EQ(answer.status, 507) << endpoint.name;
            EXPECT_EQ(answer.error(), "storage_full") << endpoint.name;
        }
        EXPECT_LE(stored(), kTotal);
        EXPECT_GT(stored(), kTotal - 16 * 1024) << "what fitted was kept";
        const std::size_t full = stored();
        EXPECT_EQ(uploadEvents(again, ++device).status, 507);
        EXPECT_EQ(stored(), full);
        test::ServiceClient client(again);
        EXPECT_FALSE(test::openSupportSession(client).csrf.empty());
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quil::service
