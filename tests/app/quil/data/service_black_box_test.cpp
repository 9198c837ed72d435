// The support console as the stand-in service serves it, spoken by the app's own client:
// approval of a new device, activation with the service's code, every list page, the kind
// filter, every stored detail, a grant of another build and revocation.
#include "app/quil/data/black_box_io.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/service_settings.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <set>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const QString kBuild = QStringLiteral("1.4.0+88");
// The first 16 digits of this id are the device code quoted in the refusal below, so changing the
// id means changing the expected sentence.
const std::string kNewDevice = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNewSecret = "NewDeviceSecretNewDeviceSecretNewDeviceSecr";

// The sentence and flag of the BlackBoxException a call ended with.
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
    // The flag is added to the sentence as a suffix, so one string comparison checks both, and a
    // refusal that wrongly reports lost access does not match. Other exceptions are not caught
    // here.
    try {
        test::runTask(std::move(task));
    } catch (const BlackBoxException& error) {
        return error.message().toStdString() + (error.accessLost() ? " (access lost)" : "");
    }
    ADD_FAILURE() << "the call did not end with the console's own error";
    return {};
}

class ServiceBlackBoxTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceOrigin::setCurrent({QString::fromStdString(service.host()), service.port()}); }
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    // The service's clients as start-up makes them from QUIL_SERVICE_ORIGIN and QUIL_SERVICE_CA.
    HttpBlackBoxBackend backend(Json identity) {
        const ServiceSettings settings{.origin = ServiceOrigin::current(),
                                       .caPem = QByteArray::fromStdString(service.caPem())};
        // The lambda is a coroutine, and its capture lives in the closure, not in the coroutine's
        // frame, so the backend holding it has to outlive the calls. Parentheses in Json(identity)
        // make a copy; braces could wrap the object in an array.
        BlackBoxDeviceIdentitySource source = [identity]() -> QCoro::Task<Json> { co_return Json(identity); };
        return HttpBlackBoxBackend(HttpBlackBoxBackend::defaultBase(), std::move(source), settings.clients(), clock);
    }
    // Takes the identity of a device the service already knows, so tests that are not about
    // approval can activate at once.
    HttpBlackBoxBackend demoBackend() {
        const auto& device = service.demoConsoleDevice();
        return backend({{"id", device.id}, {"secret", device.secret}});
    }
    QString code() const { return QString::fromStdString(service.consoleCode()); }

    service::ServiceFixture service;
    test::FakeClock clock;
};

TEST_F(ServiceBlackBoxTest, ANewDeviceWaitsForApprovalThenActivates) {
    auto api = backend({{"id", kNewDevice}, {"secret", kNewSecret}});
    // The correct code is not enough for an unknown device. This first attempt also registers the
    // request, which is why it comes before the approval.
    EXPECT_EQ(failureOf(api.activate(kBuild, code())),
              "Это устройство ещё не разрешено владельцем. Запрос на доступ отправлен. Код устройства: "
              "0011223344556677.");
    ASSERT_TRUE(service.approveConsoleDevice(kNewDevice));
    // The service chooses its code, so the wrong one is picked to differ from it: 1111 if the code
    // is 0000, and 0000 otherwise.
    const QString wrong = code() == QStringLiteral("0000") ? QStringLiteral("1111") : QStringLiteral("0000");
    EXPECT_EQ(failureOf(api.activate(kBuild, wrong)), "Неверный код или нет разрешения на доступ.");
    const BlackBoxSession grant = test::runTask(api.activate(kBuild, code()));
    EXPECT_EQ(grant.build(), kBuild);
    EXPECT_TRUE(isBlackBoxToken(grant.token()));
}

TEST_F(ServiceBlackBoxTest, EveryPageAndEveryDetail) {
    // Thirty reports one second apart, 15 of each kind: even numbers are feedback and odd ones
    // errors. They are enough to need more than one page, and the last one added is the newest.
    for (int i = 0; i < 30; ++i) {
        service.addReport({.receivedAt = 1'780'000'000'000 + i * 1000LL,
                           .kind = i % 2 == 0 ? "feedback" : "error",
                           .title = "Обращение " + std::to_string(i),
                           .platform = "macos",
                           .appVersion = "1.4.0+88"});
    }
    auto api = demoBackend();
    const BlackBoxSession grant = test::runTask(api.activate(kBuild, code()));

    std::vector<BlackBoxReport> all;
    std::optional<QString> cursor;
    int pages = 0;
    do {
        // An empty cursor asks for the first page. Each reply brings the cursor for the next, and
        // a reply without one ends the loop.
        const BlackBoxReportPage page = test::runTask(api.filteredPage(grant, cursor, std::nullopt));
        all.insert(all.end(), page.reports.begin(), page.reports.end());
        cursor = page.nextCursor;
        // Cursors that went round in a circle would keep the loop running forever; this stops the
        // test at the tenth page.
        ASSERT_LT(++pages, 10) << "the cursors lead to the end";
    } while (cursor);
    EXPECT_GE(pages, 2);
    std::set<QString> ids;
    for (const auto& report : all) {
        // insert() reports false for an id already present, so a report repeated where two pages
        // meet is caught.
        EXPECT_TRUE(ids.insert(report.id).second) << "no report twice: " << report.id.toStdString();
    }
    EXPECT_GE(all.size(), 30u);
    // Comparing with greater still allows neighbours with equal times, so reports received in the
    // same millisecond do not fail the check.
    EXPECT_TRUE(std::ranges::is_sorted(all, std::greater{}, &BlackBoxReport::receivedAt)) << "newest first";

    const BlackBoxReportPage errors = test::runTask(api.filteredPage(grant, std::nullopt, BlackBoxReportKind::error));
    // all_of is true for an empty list, so without this check a filter that returned nothing would
    // pass.
    EXPECT_FALSE(errors.reports.empty());
    EXPECT_TRUE(std::ranges::all_of(errors.reports, [](const auto& r) { return r.kind == BlackBoxReportKind::error; }));

    int withDetails = 0;
    for (const auto& report : all) {
        // The listing may hold ids that do not have the form a detail request takes; those are
        // left out.
        if (!isBlackBoxReportId(report.id)) {
            continue;
        }
        try {
            const BlackBoxReportDetails details = test::runTask(api.detail(grant, report.id));
            // The detail repeats the report's summary, which must equal the listed one in full,
            // not just by id.
            EXPECT_EQ(details.report, report);
            ++withDetails;
        } catch (const BlackBoxException& error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("Подробная диагностика этого обращения не сохранена или уже удалена."))
                << report.id.toStdString();
        }
    }
    // The loop accepts either outcome for a report, so without a lower bound it would pass even if
    // every detail were refused.
    EXPECT_GE(withDetails, 5) << "the seeded reports keep their details";
}

TEST_F(ServiceBlackBoxTest, AGrantOfAnotherBuildOrRevokedLosesAccess) {
    auto api = demoBackend();
    const BlackBoxSession grant = test::runTask(api.activate(kBuild, code()));
    const std::string lost = "Доступ отозван. Введите код ещё раз. (access lost)";
    // The token is genuine and only the build differs, so a grant is bound to the build it was
    // issued for. The loss is flagged, telling the caller to ask for the code again.
    EXPECT_EQ(failureOf(api.filteredPage(BlackBoxSession(grant.token(), QStringLiteral("1.4.1+89")), std::nullopt,
                                         std::nullopt)),
              lost);
    test::runTask(api.revoke(grant));
    EXPECT_EQ(failureOf(api.filteredPage(grant, std::nullopt, std::nullopt)), lost);
    // Revoking a grant that is already gone must end without an exception, so a caller may repeat
    // it after an unclear outcome.
    test::runTask(api.revoke(grant));
}

}  // namespace
}  // namespace quil
