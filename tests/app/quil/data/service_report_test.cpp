// The problem report as the stand-in service takes it, sent by the app's own support client with
// the settings start-up would install for the demo.
#include "app/quil/data/diagnostics_io.h"
#include "app/quil/data/service_settings.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Runs the real support client against the fixture service, then reads the service's own store to
// see what arrived.
class ServiceReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceSettings::install(ServiceSettings{
            .origin = ServiceOrigin{QString::fromStdString(service.host()), service.port()},
            .caPem = QByteArray::fromStdString(service.caPem())});
    }
    // Settings are global and would otherwise still point at a service that is gone.
    void TearDown() override { ServiceSettings::install({}); }

    // Takes the clients and origin from the installed settings, so SetUp must have run. The clock
    // is borrowed from the fixture.
    HttpDiagnosticsBackend::Dependencies dependencies() {
        const ServiceSettings settings = ServiceSettings::current();
        return {.clients = settings.clients(),
                .origin = settings.origin,
                .clock = &clock,
                .scheduler = &clock,
                .version = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.4.0+52"); },
                .deviceSnapshot = []() -> QCoro::Task<Json> {
                    // A fixed snapshot keeps the report independent of the machine that runs the
                    // test.
                    co_return test::sampleDeviceSnapshot();
                }};
    }

    // The reports the form made ("f:"), newest first.
    std::vector<service::SupportReport> formReports() {
        // The store may hold other reports, so the id prefix picks out those the form made and the
        // counts below cover only them.
        std::vector<service::SupportReport> made;
        for (auto& report : service.supportStore().reports({}, std::nullopt, 100)) {
            if (report.id.starts_with("f:")) {
                made.push_back(std::move(report));
            }
        }
        return made;
    }

    service::ServiceFixture service;
    test::FakeClock clock;
};

TEST_F(ServiceReportTest, TheServiceConfirmsAReportWithItsSiteCheck) {
    HttpDiagnosticsBackend backend(dependencies());
    ReportContext context = test::sampleReportContext();
    // The site record is the only thing added to the sample context; the second report goes
    // without it.
    context.siteDiagnostic = test::sampleSiteRecord();

    test::runTask(backend.sendReport(context, QStringLiteral("  Сайт не открывается  "),
                                     QStringLiteral("Smart Adaptive")));
    auto made = formReports();
    ASSERT_EQ(made.size(), 1u);
    // The two spaces around the text are trimmed, and the mode name is put before it on a line of
    // its own.
    EXPECT_EQ(made[0].description, "Режим: Smart Adaptive\nСайт не открывается");
    ASSERT_TRUE(made[0].details);
    // Parsing first proves that the details are valid JSON. The values are then searched for in
    // the dumped text, so the test does not depend on where they are nested.
    const Json details = Json::parse(*made[0].details);
    EXPECT_NE(details.dump().find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_NE(details.dump().find("de1.quilvpn.example"), std::string::npos);

    // A plain report makes a report of its own.
    test::runTask(backend.sendReport(test::sampleReportContext(), QStringLiteral("Нет сети"),
                                     QStringLiteral("Dynamic")));
    made = formReports();
    // The count goes from one to two, so the second report is neither merged into the first nor
    // put in its place.
    ASSERT_EQ(made.size(), 2u);
}

}  // namespace
}  // namespace quil
