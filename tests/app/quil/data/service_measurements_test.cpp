// The service probes and the measurement upload as the stand-in service answers them, spoken by
// the app's own support client with the settings start-up would install for the demo.
#include "app/quil/data/diagnostics_factory.h"
#include "app/quil/data/diagnostics_io.h"
#include "app/quil/data/measurement_journal.h"
#include "app/quil/data/service_settings.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// One fixture service plays both roles: the service origin and the outside origin share its host
// and port, so probes of outside hosts land on it too.
class ServiceMeasurementsTest : public ::testing::Test {
protected:
    // The service member is built before SetUp runs, so its host, port and authority are known by
    // the time the settings are installed.
    void SetUp() override {
        ServiceSettings::install(ServiceSettings{
            .origin = ServiceOrigin{QString::fromStdString(service.host()), service.port()},
            .caPem = QByteArray::fromStdString(service.caPem()),
            .outsideOrigin =
                OutsideOrigin{QString::fromStdString(service.host()), service.port()}});
    }
    // The installed settings are global, so the defaults are put back for whichever test runs
    // next.
    void TearDown() override { ServiceSettings::install({}); }

    // Reads the installed settings, so it must be called after SetUp. The fake clock is lent by
    // pointer as both clock and scheduler, and as a fixture member it outlives a backend made in a
    // test body.
    HttpDiagnosticsBackend::Dependencies dependencies() {
        const ServiceSettings settings = ServiceSettings::current();
        return {.clients = settings.clients(),
                .origin = settings.origin,
                .clock = &clock,
                .scheduler = &clock,
                .version = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.4.0+52"); }};
    }

    service::ServiceFixture service;
    test::FakeClock clock;
};

TEST_F(ServiceMeasurementsTest, TheModelListOnTheOutsideOriginCountsAsReachable) {
    const auto backend = createBackend(dependencies());
    auto results = std::make_shared<ProbeResults>();
    test::runTask(backend->runProbes(results, []() {}));
    const auto* openAi = results->find(QStringLiteral("openai"));
    ASSERT_NE(openAi, nullptr);
    ASSERT_EQ(openAi->size(), 2u);
    for (const ServiceProbe& probe : *openAi) {
        EXPECT_EQ(storedText(probe.status), "ok");
        // A 401 still counts as ok: the host answered, and reachability does not need a valid
        // login.
        EXPECT_EQ(probe.httpCode, 401);
        EXPECT_TRUE(probe.latencyMs);
    }
}

TEST_F(ServiceMeasurementsTest, TheServiceConfirmsEveryUploadedMeasurement) {
    QTemporaryDir dir;
    auto journal = std::make_shared<MeasurementJournal>(dir.path());
    for (int n = 0; n < 3; ++n) {
        // Pads the number to 32 hex digits, so n = 2 gives 31 zeros and a 2. Different ids keep
        // the three measurements apart.
        const std::string id = QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString();
        test::runTask(journal->finish(Json{{"schema", 1},
                                           {"id", id},
                                           {"started_at", "2026-03-01T07:00:00.000Z"},
                                           {"platform", "macos"},
                                           {"app_version", "1.4.0+52"},
                                           {"mode", "smart"},
                                           {"vpn_connected", true},
                                           {"route_changed", false},
                                           {"status", "complete"},
                                           {"download_mbps", 91.5},
                                           {"upload_mbps", 40.25},
                                           {"latency_ms", 21.3},
                                           {"duration_ms", 9000},
                                           {"services", Json::object()}}));
    }
    // The test passes its own journal so that it can look at the same one after the upload.
    HttpDiagnosticsBackend backend(dependencies(), journal);
    test::waitReady(backend.syncHistory());
    // Both ends are compared: the journal has nothing left to send, and the service holds all
    // three.
    EXPECT_TRUE(test::runTask(journal->pending()).empty());
    EXPECT_EQ(service.supportStore().measurementCount(), 3);
}

}  // namespace
}  // namespace quil
