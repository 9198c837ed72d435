// The problem report against a loopback TLS support origin under the service's name: the
// measurement journal and the product event journal in a temporary folder, the access record on a
// scripted native side, the device snapshot from the test.
#include "app/quil/data/diagnostics_io.h"

#include "app/core/async/timing.h"
#include "app/core/events/app_log_journal.h"
#include "app/quil/data/diagnostics_report.h"
#include "app/quil/data/measurement_journal.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::sampleDeviceSnapshot;
using test::sampleMeasurement;
using test::sampleReportContext;
using test::sampleSiteRecord;
using test::ScriptedReply;
using test::TestOrigin;

// The origin below is set up under this same name, and the client is told to reach it. Change both
// together.
const QString kHost = QStringLiteral("api.quilvpn.example");
// Taken from the storage class, so the scripted answers and the storage made in `dependencies()`
// use the same channel.
const QString kAccessChannel = QString::fromLatin1(NativeAccessStorage::kChannel);
const std::string kUser = "0123456789abcdef0123456789abcdef";
// The user id fills positions 0 to 31 and a dot position 32, so `substr(33)` in `TearDown` starts
// at "42." and covers the part that must stay out of the log.
const std::string kGrant = kUser + ".42.GrantTailGrantTailGrantTailGrantTailGrant_-";
const std::string kFormPath = "/support/";
const std::string kSubmitPath = "/support/submit";
// This equals the id inside `sampleSiteRecord()`, as the expected form body shows. A page built
// with it therefore confirms that record, and another id does not.
const std::string kSiteId = "0123456789abcdef0123456789abcdef";

// The tests compare the full sentences, so a change of wording in the client must be repeated
// here. A 429 gives `kBusy`, other unwanted statuses give `kRefused`, a page without its markers
// gives `kNotAccepted`, and a POST whose outcome stays unknown gives `kUnconfirmed`.
const std::string kRunning = "Сообщение уже отправляется.";
const std::string kLength = "Опишите проблему: от 3 до 300 символов.";
const std::string kPreparation = "Не удалось подготовить проверку. Попробуйте позже.";
const std::string kBusy = "Сервер проверки занят. Повторите чуть позже.";
const std::string kRefused = "Сервер не принял запрос. Попробуйте позже.";
const std::string kUnreadable = "Не удалось прочитать ответ сервера.";
const std::string kNotAccepted = "Сообщение не принято. Текст сохранён — попробуйте позже.";
const std::string kSiteUnconfirmed =
    "Получение проверки сайта не подтверждено. Отчёт сохранён — попробуйте ещё раз.";
const std::string kUnconfirmed =
    "Не удалось подтвердить отправку. Текст сохранён — попробуйте ещё раз.";
// Not a sentence of the client: `outcome` returns it when the report ended without an exception.
const std::string kSent = "sent";

// The number is written in hexadecimal and padded with zeros to 32 digits, the length of a real
// key. `requestKey(1)` is 31 zeros and a 1.
std::string requestKey(int n) {
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString();
}

// The cookie and the page carry the same CSRF value, as in a valid form, so forms made here differ
// in their request key alone.
ScriptedReply formWithKey(const std::string& key) {
    return test::supportForm({test::supportCsrfCookie(test::kSupportCsrf)},
                             test::supportFormPage(test::kSupportCsrf, key));
}

// The service's answer page; `siteId` adds the site check's confirmation.
std::string thanksPage(const std::string& siteId = {}) {
    // The page holds both things that confirm a report, the "card thanks" class and the sentence.
    // Without an id the meta element is left out entirely, which is how a service that ignored the
    // site check answers.
    std::string page = "<!doctype html><html><head>";
    if (!siteId.empty()) {
        page += "<meta name=\"quil-site-diagnostic-id\" content=\"" + siteId + "\">";
    }
    return page +
           "</head><body><div class=\"card thanks\"><p>Сообщение "
           "отправлено.</p></div></body></html>";
}

ScriptedReply html(std::string body) {
    ScriptedReply reply = ScriptedReply::ok(std::move(body));
    reply.contentType = "text/html; charset=utf-8";
    return reply;
}

// The form's fields as the service decodes them, in their order.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
    // A pair without "=" becomes a name with an empty value. The client sends "website" and
    // "mode_proof" in that form, so they must not be lost here.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const QByteArray& pair : QByteArray::fromStdString(body).split('&')) {
        const qsizetype equals = pair.indexOf('=');
        // Plus signs become blanks before percent decoding. In the other order the "%2B" of
        // "1.4.0%2B52" would first turn into a plus and then into a blank, and the version would
        // be damaged.
        const auto decode = [](QByteArray text) {
            return QUrl::fromPercentEncoding(text.replace('+', ' ')).toStdString();
        };
        fields.emplace_back(decode(pair.left(equals < 0 ? pair.size() : equals)),
                            equals < 0 ? std::string() : decode(pair.mid(equals + 1)));
    }
    return fields;
}

std::string fieldOf(const std::string& body, const std::string& name) {
    // The first field of that name wins. The marker in angle brackets keeps a missing field apart
    // from one sent empty, which a plain empty string could not do.
    for (auto& [key, value] : formFields(body)) {
        if (key == name) {
            return value;
        }
    }
    return "<absent>";
}

// The body the service would read for these fields, encoded independently of the client.
std::size_t encodedSize(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::size_t size = 0;
    for (const auto& [name, value] : fields) {
        // A percent sign in the text is itself encoded as "%25", so "%20" stands for blanks alone
        // and can be replaced. Names are counted as they are, since the form's names need no
        // encoding.
        const QByteArray encoded =
            QUrl::toPercentEncoding(QString::fromStdString(value)).replace("%20", "+");
        // A separator is counted from the second field on, and an empty value brings no "=". For a
        // field "a" with "b c" and an empty field "d" the body is "a=b+c&d": 5 bytes, then 2, so
        // 7.
        size += (size ? 1 : 0) + name.size() +
                (value.empty() ? 0 : 1 + static_cast<std::size_t>(encoded.size()));
    }
    return size;
}

// `ordered_json` keeps the order of insertion, so a comparison with this list checks the order of
// the members as well as their presence.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The clock is passed as a pointer, which the coroutine copies into its frame; the fixture's clock
// outlives it. Three seconds lie past the two that a report waits for the device.
QCoro::Task<Json> lateDevice(FakeClock* clock) {
    co_await sleep(*clock, 3s);
    co_return sampleDeviceSnapshot();
}

// A site check whose record is as long as its target host makes it.
SiteDiagnosticRecord largeSiteRecord(int hostLength) {
    // The copy keeps the sample's id, so `thanksPage(kSiteId)` still confirms it. Each "a" takes
    // one byte both in JSON and in the encoded form, so one more character of host makes the body
    // one byte longer. `base` is a named variable because `result` refers into it.
    const SiteDiagnosticRecord base = sampleSiteRecord();
    const SiteDiagnosticResult& result = base.result();
    return SiteDiagnosticRecord(
        SiteDiagnosticResult(
            result.id(), QString(hostLength, QLatin1Char('a')), result.startedAt(),
            result.durationMs(), result.stages(),
            SiteDiagnosticConclusion{result.conclusionKind(), result.conclusion()}),
        base.mode(), base.vpnConnected(), base.routeChanged(), base.appVersion());
}

// A report started by `send` fetches the form page from the origin, collects the device, the
// journals and the access record, and posts the form to the submit path. The tests script the
// origin's two paths and the native channel, then read back what was posted. The log is captured
// over the whole test and searched for secrets at its end.
class ProblemReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The null answer means that no access record is stored. Reports go out in that state too,
        // so tests that do not look at authorization need no session.
        host.answer(kAccessChannel, QStringLiteral("load"), nullptr);
        origin.script(kFormPath, test::validSupportForm());
        origin.script(kSubmitPath, html(thanksPage()));
    }
    void TearDown() override {
        // A report's last sources may still be on their way after it ended.
        clock.advance(5s);
        // This check runs after each test of the fixture, failing ones included, so a new log
        // message that contains the grant or the CSRF value is caught wherever it is written. The
        // text of an attached error is searched as well.
        for (const auto& record : log.records()) {
            const QString text =
                record.message + (record.error ? record.error->toString() : QString());
            EXPECT_FALSE(text.contains(QString::fromStdString(kGrant.substr(33))))
                << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(test::kSupportCsrf)))
                << text.toStdString();
        }
    }

    HttpDiagnosticsBackend::Dependencies dependencies() {
        auto deps = test::supportClientDependencies(
            origin, kHost, clock, NativeAccessStorage(MethodChannel(kAccessChannel, host, clock)));
        // The lambda reads `deviceLookup` at the time of the call. A test can therefore replace
        // that member after the backend has been built and the next report uses the new one.
        deps.deviceSnapshot = [this]() { return deviceLookup(); };
        return deps;
    }

    void storeSession() {
        // `SetUp` has already scripted an answer for this call, so it is dropped before the stored
        // session takes its place.
        host.forget(kAccessChannel, QStringLiteral("load"));
        const Json session{{"user_id", kUser}, {"grant", kGrant}, {"ready", true}};
        // The native side hands the record over as JSON text, not as an object, hence the `dump`.
        // Here the session is a nested object beside the "revoked" flag.
        host.answer(kAccessChannel, QStringLiteral("load"),
                    Json{{"revoked", false}, {"session", session}}.dump());
    }

    // The backend is not told about this folder. It is given the measurement journal in
    // "diagnostics" under the same parent, and finds the events beside it. Renaming this folder
    // would make the reports lose their events.
    QString eventsFolder() const { return dir.path() + QStringLiteral("/events"); }

    SharedFuture<void> send(ReportContext report, const QString& text,
                            const QString& label = QStringLiteral("Smart Adaptive")) {
        // The report runs in the background and the caller gets its future, so a test can move the
        // clock, dispose or start another report in the meantime.
        return test::startTask(backend.sendReport(std::move(report), text, label));
    }
    // Waiting on the future rethrows the report's failure. A `DiagnosticsException` gives the
    // sentence meant for the user. Any other `AppError` gives its full text, so an error that was
    // never turned into a sentence shows up in the failed comparison.
    std::string outcome(const SharedFuture<void>& future) {
        try {
            test::waitReady(future);
            return kSent;
        } catch (const DiagnosticsException& error) {
            return error.message().toStdString();
        } catch (const AppError& error) {
            return error.toString().toStdString();
        }
    }
    // This waits to the end, so it suits cases where nothing is held and no limit has to expire.
    // Otherwise use `send` and take the `outcome` later.
    std::string report(ReportContext report = sampleReportContext(),
                       const QString& text = QStringLiteral("Не грузит видео"),
                       const QString& label = QStringLiteral("Smart Adaptive")) {
        return outcome(send(std::move(report), text, label));
    }

    int submits() const { return origin.hits(kSubmitPath); }
    // The origin's list also holds the form requests, so the loop keeps the body of the latest
    // POST. When nothing was posted it returns a marker, in which `fieldOf` finds no field.
    std::string lastBody() const {
        std::string body = "<none>";
        for (const auto& request : origin.requests()) {
            if (request.path == kSubmitPath) {
                body = request.body;
            }
        }
        return body;
    }
    // If the field is missing, its marker is not valid JSON and the parser throws, which fails the
    // test at the point of use.
    Json lastClientInformation() const { return Json::parse(fieldOf(lastBody(), "client_info")); }

    // Declared first, so it is capturing before the other members are built and still there when
    // they are destroyed.
    test::LogCapture log;
    FakeClock clock;
    QTemporaryDir dir;
    test::FakeNativeHost host{clock};
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    // The default answers at once, without touching the clock, so tests that do not care about the
    // device need not advance time.
    std::function<QCoro::Task<Json>()> deviceLookup = []() -> QCoro::Task<Json> {
        co_return sampleDeviceSnapshot();
    };
    std::shared_ptr<MeasurementJournal> journal =
        std::make_shared<MeasurementJournal>(dir.path() + QStringLiteral("/diagnostics"));
    // Declared last because `dependencies()` uses the clock, the native host and the origin, which
    // must exist by then. It is also destroyed first, before the things it refers to.
    HttpDiagnosticsBackend backend{dependencies(), journal};
};

TEST_F(ProblemReportTest, TheFormBodyByteForByte) {
    // Without a session the POST would have no authorization header to check below.
    storeSession();
    test::runTask(journal->begin(sampleMeasurement()));
    test::runTask(journal->finish(sampleMeasurement()));
    // Two stored events of the event service's journal, the newest last.
    ASSERT_TRUE(QDir().mkpath(eventsFolder()));
    // The file is written directly, which fixes the ids and times that reappear in the expected
    // body. The members stand in a different order here than in the report, and "sent" is not
    // passed on, so the test also shows that the client rebuilds each event and does not copy it.
    const Json events = Json::parse(
        R"({"installation":"fedcba9876543210fedcba9876543210","dropped":0,"records":[)"
        R"({"event":"appStart","at":"2026-03-01T06:29:58.000Z","schema":1,)"
        R"("id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1",)"
        R"("installation_id":"fedcba9876543210fedcba9876543210","app_version":"1.4.0+52",)"
        R"("platform":"macos","dropped":0,"sent":true},)"
        R"({"event":"connectionState","quality":"success","mode":"smart",)"
        R"("state":"connected","duration_ms":1500,"at":"2026-03-01T06:30:00.250Z",)"
        R"("schema":1,"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2",)"
        R"("installation_id":"fedcba9876543210fedcba9876543210","app_version":"1.4.0+52",)"
        R"("platform":"macos","dropped":0,"sent":false}]})");
    QFile file(eventsFolder() + QStringLiteral("/app-events.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(events.dump()));
    // Closing flushes the buffered text to the disk, where the backend will read it.
    file.close();

    ReportContext fromSiteCheck = sampleReportContext();
    fromSiteCheck.siteDiagnostic = sampleSiteRecord();
    // The report carries a site check, so the default page without its id would end it as
    // unconfirmed.
    origin.script(kSubmitPath, html(thanksPage(kSiteId)));
    EXPECT_EQ(report(fromSiteCheck, QStringLiteral("  Не грузит видео на YouTube \n")), kSent);

    // Any change to a member, its order or its number format changes this text. The blanks around
    // the description are gone, and "%0A" separates the mode line from it. "website" and
    // "mode_proof" are sent empty, without "=". The capture time keeps six decimals while other
    // times keep three, and the 1800 elapsed seconds span 06:30:00.000 to 07:00:00.123456 in whole
    // seconds. A battery level of 0 is sent, not treated as missing. The site check carries its
    // own app version, "1.4.0+27", beside the client's "1.4.0+52".
    const std::string expected =
        "csrf=Csrf_token-0123456789abcdefABCDE"
        "&request_key=00112233445566778899aabbccddeeff"
        "&started_at=1767225600"
        "&description=%D0%A0%D0%B5%D0%B6%D0%B8%D0%BC%3A+Smart+Adaptive%0A%D0%9D%D0%B5+%D0%B3%D1"
        "%80%D1%83%D0%B7%D0%B8%D1%82+%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE+%D0%BD%D0%B0+YouTube"
        "&website"
        "&mode_proof"
        "&client_info=%7B%22platform%22%3A%22macos%22%2C%22browser_time%22%3A%222026-03-01T07%3A0"
        "0%3A00.123456Z%22%2C%22current_snapshot%22%3A%7B%22schema%22%3A1%2C%22captured_at%22%3A"
        "%222026-03-01T07%3A00%3A00.123456Z%22%2C%22platform%22%3A%22macos%22%2C%22timezone_offse"
        "t_minutes%22%3A180%2C%22vpn_state%22%3A%22connected%22%2C%22selected_mode%22%3A%22smart"
        "%22%2C%22active_mode%22%3A%22smart%22%2C%22session_started_at%22%3A%222026-03-01T06%3A30"
        "%3A00.000Z%22%2C%22session_elapsed_seconds%22%3A1800%2C%22screen%22%3A%7B%22width%22%3A1"
        "280.0%2C%22height%22%3A800.0%7D%2C%22pixel_ratio%22%3A2.0%2C%22traffic_download_mbps%22"
        "%3A12.5%2C%22traffic_upload_mbps%22%3A3.25%2C%22catalog_updated_at%22%3A%222026-02-28T21"
        "%3A15%3A00.000Z%22%2C%22server%22%3A%7B%22host%22%3A%22de1.quilvpn.example%22%2C%22port"
        "%22%3A8443%2C%22transport_protocol%22%3A%22vless%22%7D%2C%22device%22%3A%7B%22device_mod"
        "el%22%3A%22MacBookPro18%2C3%22%2C%22manufacturer%22%3A%22Apple%22%2C%22os_version%22%3A"
        "%22macOS+14.4%22%2C%22platform%22%3A%22macos%22%2C%22connection_type%22%3A%22wifi%22%2C"
        "%22device_status%22%3A%22available%22%2C%22network_status%22%3A%22available%22%2C%22os_a"
        "rch%22%3A%22arm64%22%2C%22battery_state%22%3A%22charging%22%2C%22cpu_count%22%3A8%2C%22p"
        "hysical_memory_mb%22%3A16384%2C%22battery_percent%22%3A0%2C%22low_power_mode%22%3Afalse"
        "%7D%7D%2C%22app_version%22%3A%221.4.0%2B52%22%2C%22last_measurement%22%3A%7B%22schema%22"
        "%3A1%2C%22id%22%3A%220123456789abcdef0123456789abcdef%22%2C%22started_at%22%3A%222026-03"
        "-01T06%3A50%3A00.000Z%22%2C%22platform%22%3A%22macos%22%2C%22app_version%22%3A%221.4.0"
        "%2B52%22%2C%22mode%22%3A%22smart%22%2C%22vpn_connected%22%3Atrue%2C%22route_changed%22"
        "%3Afalse%2C%22status%22%3A%22complete%22%2C%22download_mbps%22%3A81.5%2C%22upload_mbps"
        "%22%3A20.25%2C%22latency_ms%22%3A33%2C%22duration_ms%22%3A9120%2C%22services%22%3A%7B%22"
        "openai%22%3A%5B%7B%22status%22%3A%22ok%22%2C%22http_code%22%3A401%2C%22latency_ms%22%3A2"
        "10.5%7D%5D%7D%7D%2C%22recent_app_events%22%3A%5B%7B%22schema%22%3A1%2C%22id%22%3A%22aaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaa1%22%2C%22installation_id%22%3A%22fedcba9876543210fedcba98765"
        "43210%22%2C%22app_version%22%3A%221.4.0%2B52%22%2C%22platform%22%3A%22macos%22%2C%22at"
        "%22%3A%222026-03-01T06%3A29%3A58.000Z%22%2C%22event%22%3A%22appStart%22%2C%22dropped%22"
        "%3A0%7D%2C%7B%22schema%22%3A1%2C%22id%22%3A%22bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2%22%2C%22i"
        "nstallation_id%22%3A%22fedcba9876543210fedcba9876543210%22%2C%22app_version%22%3A%221.4."
        "0%2B52%22%2C%22platform%22%3A%22macos%22%2C%22at%22%3A%222026-03-01T06%3A30%3A00.250Z%22"
        "%2C%22event%22%3A%22connectionState%22%2C%22dropped%22%3A0%2C%22mode%22%3A%22smart%22%2C"
        "%22state%22%3A%22connected%22%2C%22quality%22%3A%22success%22%2C%22duration_ms%22%3A1500"
        "%7D%5D%7D"
        "&site_diagnostic=%7B%22schema%22%3A1%2C%22id%22%3A%220123456789abcdef0123456789abcdef%22"
        "%2C%22target_host%22%3A%22example.com%22%2C%22started_at%22%3A%222026-03-01T07%3A00%3A00"
        ".000Z%22%2C%22duration_ms%22%3A842%2C%22stages%22%3A%5B%7B%22stage%22%3A%22dns%22%2C%22s"
        "tatus%22%3A%22ok%22%2C%22duration_ms%22%3A120%2C%22dns_address_count%22%3A2%7D%2C%7B%22s"
        "tage%22%3A%22tcp%22%2C%22status%22%3A%22ok%22%2C%22duration_ms%22%3A80%7D%2C%7B%22stage"
        "%22%3A%22tls%22%2C%22status%22%3A%22ok%22%2C%22duration_ms%22%3A150%7D%2C%7B%22stage%22"
        "%3A%22http%22%2C%22status%22%3A%22error%22%2C%22duration_ms%22%3A200%2C%22error_kind%22"
        "%3A%22http_status%22%2C%22http_code%22%3A403%7D%5D%2C%22conclusion%22%3A%22%D0%A1%D0%B0"
        "%D0%B9%D1%82+%D0%BE%D1%82%D0%B2%D0%B5%D1%82%D0%B8%D0%BB+HTTP+403%3A+%D0%B2%D0%BE%D0%B7"
        "%D0%BC%D0%BE%D0%B6%D0%BD%D1%8B+%D0%B7%D0%B0%D1%89%D0%B8%D1%82%D0%B0+%D0%BE%D1%82+%D0%B0"
        "%D0%B2%D1%82%D0%BE%D0%BC%D0%B0%D1%82%D0%B8%D1%87%D0%B5%D1%81%D0%BA%D0%B8%D1%85+%D0%B7%D0"
        "%B0%D0%BF%D1%80%D0%BE%D1%81%D0%BE%D0%B2+%D0%B8%D0%BB%D0%B8+%D0%BE%D0%B3%D1%80%D0%B0%D0"
        "%BD%D0%B8%D1%87%D0%B5%D0%BD%D0%B8%D0%B5+%D0%B4%D0%BE%D1%81%D1%82%D1%83%D0%BF%D0%B0.+%D0"
        "%AD%D1%82%D0%BE+%D1%81%D0%B0%D0%BC%D0%BE+%D0%BF%D0%BE+%D1%81%D0%B5%D0%B1%D0%B5+%D0%BD%D0"
        "%B5+%D0%BE%D0%B7%D0%BD%D0%B0%D1%87%D0%B0%D0%B5%D1%82+%D1%81%D0%B1%D0%BE%D0%B9+VPN.+%D0"
        "%9F%D1%80%D0%BE%D0%B2%D0%B5%D1%80%D0%B5%D0%BD%D0%BE+%D1%87%D0%B5%D1%80%D0%B5%D0%B7+%D1"
        "%82%D0%B5%D0%BA%D1%83%D1%89%D1%83%D1%8E+%D1%81%D0%B5%D1%82%D1%8C+%D1%83%D1%81%D1%82%D1"
        "%80%D0%BE%D0%B9%D1%81%D1%82%D0%B2%D0%B0%3B+%D0%BF%D1%80%D0%B0%D0%B2%D0%B8%D0%BB%D0%BE+"
        "%D0%BC%D0%B0%D1%80%D1%88%D1%80%D1%83%D1%82%D0%B0+%D0%B8+%D0%B2%D1%8B%D1%85%D0%BE%D0%B4"
        "%D0%BD%D0%BE%D0%B9+IP+%D0%BD%D0%B5+%D0%BE%D0%BF%D1%80%D0%B5%D0%B4%D0%B5%D0%BB%D1%8F%D0"
        "%BB%D0%B8%D1%81%D1%8C.%22%2C%22conclusion_kind%22%3A%22http_error%22%2C%22scope%22%3A%22"
        "device%22%2C%22connection%22%3A%7B%22mode%22%3A%22smart%22%2C%22vpn_connected%22%3Atrue"
        "%2C%22route_changed%22%3Afalse%2C%22app_version%22%3A%221.4.0%2B27%22%7D%7D";
    EXPECT_EQ(lastBody(), expected);

    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // The grant belongs to the POST alone. The form page is fetched without it even though a
    // session is stored.
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    const auto& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, kSubmitPath);
    // The value from the form's cookie must come back as a cookie and, as the body above shows,
    // also as the "csrf" field.
    EXPECT_EQ(post.header("cookie"), "vaziz_feedback_csrf=" + test::kSupportCsrf);
    EXPECT_EQ(post.header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(post.header("authorization"), "Bearer " + kGrant);
    EXPECT_EQ(post.header("accept-encoding"), "identity");
    EXPECT_EQ(post.header("user-agent"), "QuilVPN/0.1");
}

TEST_F(ProblemReportTest, DescriptionLengthsAreCheckedBeforeAnyTraffic) {
    // Length is counted in UTF-16 code units after trimming. The emoji takes two units, so 150 of
    // them make exactly 300 and pass, while 151 make 302 and fail. The ideographic space U+3000
    // counts as a blank, which leaves "ab" with 2 units. The Cyrillic letter takes two bytes in
    // UTF-8 but one unit here, so 300 of them pass.
    const struct {
        const char* name;
        QString text;
        std::string outcome;
    } cases[] = {
        {"2 characters between blanks", QStringLiteral(" \t ab \n\u3000"), kLength},
        {"only blanks", QStringLiteral("     "), kLength},
        {"3 characters", QStringLiteral("  abc  "), kSent},
        {"300 characters", QString(300, QChar(0x044F)), kSent},
        {"300 code units of 150 characters", QString::fromUtf16(u"\U0001F600").repeated(150),
         kSent},
        {"301 characters", QString(301, QLatin1Char('x')), kLength},
        {"302 code units of 151 characters", QString::fromUtf16(u"\U0001F600").repeated(151),
         kLength},
    };
    for (const auto& c : cases) {
        const auto before = origin.requests().size();
        EXPECT_EQ(report(sampleReportContext(), c.text), c.outcome) << c.name;
        // A report that goes out makes two requests, the form page and the POST. A refused one
        // must make none.
        EXPECT_EQ(origin.requests().size() - before, c.outcome == kSent ? 2u : 0u) << c.name;
        if (c.outcome == kSent) {
            // The mode line is put in front after the length check: a description of 300 still
            // passes although the field as sent is longer.
            EXPECT_EQ(fieldOf(lastBody(), "description"),
                      "Режим: Smart Adaptive\n" + c.text.trimmed().toStdString())
                << c.name;
        }
    }
}

TEST_F(ProblemReportTest, TheModeLabelIsCutToEightyAndKeptOnOneLine) {
    // The change of letter at position 70 shows where the cut falls: 70 of "a" and 10 of "b" make
    // 80, and the last 20 are dropped.
    const QString hundred = QString(70, QLatin1Char('a')) + QString(30, QLatin1Char('b'));
    EXPECT_EQ(report(sampleReportContext(), QStringLiteral("нет сети"), hundred), kSent);
    EXPECT_EQ(fieldOf(lastBody(), "description"),
              "Режим: " + std::string(70, 'a') + std::string(10, 'b') + "\nнет сети");
    // The line break inside the label becomes a blank. Left as it was, "York" would start the
    // second line, where the user's own text begins.
    EXPECT_EQ(
        report(sampleReportContext(), QStringLiteral("нет сети"), QStringLiteral("New\nYork")),
        kSent);
    EXPECT_EQ(fieldOf(lastBody(), "description"), "Режим: New York\nнет сети");
}

TEST_F(ProblemReportTest, AResentReportKeepsItsFirstRequestKeyUntilConfirmed) {
    // A list is used up one reply per request. The second form request gets the 500, so that
    // attempt takes nothing from the submit list and the two lists run out of step from there on.
    origin.script(kFormPath, {formWithKey(requestKey(1)), ScriptedReply::withStatus(500),
                              formWithKey(requestKey(2)), formWithKey(requestKey(3)),
                              formWithKey(requestKey(4)), formWithKey(requestKey(5))});
    // The second page has the sentence but lacks the class, so it counts as not accepted and the
    // report stays unconfirmed.
    origin.script(kSubmitPath,
                  {ScriptedReply::withStatus(500), html("<p>Сообщение отправлено.</p>"),
                   ScriptedReply::withStatus(503), html(thanksPage()), html(thanksPage())});
    const QString text = QStringLiteral("Не грузит видео");
    const QString changed = QStringLiteral("Не грузит видeo");  // a Latin "e" and "o"
    // Each form page offers a fresh key, but an unconfirmed report is posted with the one from its
    // first attempt. The third step receives key 2 and posts key 1; the fifth receives key 4 and
    // posts key 3. That lets the service recognise a repeat. A changed text or a confirmed report
    // ends the reuse, so the fourth step posts key 3 and the last posts key 5.
    const struct {
        const char* name;
        QString text;
        std::string outcome;
        std::string postedKey;  // empty: nothing posted
    } steps[] = {
        {"first attempt", text, kRefused, requestKey(1)},
        {"a session that fails", text, kRefused, ""},
        {"the same report again", text, kNotAccepted, requestKey(1)},
        {"one character changed", changed, kRefused, requestKey(3)},
        {"the changed report again", changed, kSent, requestKey(3)},
        {"after a confirmed report", changed, kSent, requestKey(5)},
    };
    for (const auto& step : steps) {
        // Counting the POSTs per step matters for the second one: `lastBody` would still show the
        // POST of the step before.
        const int before = submits();
        EXPECT_EQ(report(sampleReportContext(), step.text), step.outcome) << step.name;
        EXPECT_EQ(submits() - before, step.postedKey.empty() ? 0 : 1) << step.name;
        if (!step.postedKey.empty()) {
            EXPECT_EQ(fieldOf(lastBody(), "request_key"), step.postedKey) << step.name;
        }
    }
}

TEST_F(ProblemReportTest, TheReplyMustConfirmTheReportAndTheSiteCheck) {
    // Each of these two pages has one of the markers and lacks the other, so a check for a single
    // marker would pass one of them.
    const std::string thanksWithoutClass = "<div class=\"card\"><p>Сообщение отправлено.</p></div>";
    const std::string classWithoutSentence = "<div class=\"card thanks\"><p>Спасибо.</p></div>";
    // The report's own markers are checked before the site check. The last row has the right id
    // but no thanks, and ends as not accepted, not as a missing confirmation. The id must stand in
    // a complete content attribute that closes its element; the row without the closing bracket
    // does not count.
    const struct {
        const char* name;
        bool withSiteCheck;
        std::string page;
        std::string outcome;
    } cases[] = {
        {"both markers", false, thanksPage(), kSent},
        {"the sentence without the class", false, thanksWithoutClass, kNotAccepted},
        {"the class without the sentence", false, classWithoutSentence, kNotAccepted},
        {"an empty page", false, "", kNotAccepted},
        {"a site check confirmed", true, thanksPage(kSiteId), kSent},
        {"a site check not confirmed", true, thanksPage(), kSiteUnconfirmed},
        {"another site check confirmed", true, thanksPage(requestKey(7)), kSiteUnconfirmed},
        {"the id without its closing", true, thanksPage() + "content=\"" + kSiteId + "\"",
         kSiteUnconfirmed},
        {"a site check without the markers", true,
         "<meta name=\"quil-site-diagnostic-id\" content=\"" + kSiteId + "\">", kNotAccepted},
    };
    for (const auto& c : cases) {
        ReportContext report = sampleReportContext();
        if (c.withSiteCheck) {
            report.siteDiagnostic = sampleSiteRecord();
        }
        origin.script(kSubmitPath, html(c.page));
        EXPECT_EQ(outcome(send(report, QStringLiteral("Не грузит видео"))), c.outcome) << c.name;
        // The record is sent exactly as `compactJson` writes it. Without a site check the field is
        // left out altogether, unlike "website", which is sent empty.
        EXPECT_EQ(fieldOf(lastBody(), "site_diagnostic"),
                  c.withSiteCheck ? sampleSiteRecord().compactJson().toStdString() : "<absent>")
            << c.name;
    }
}

TEST_F(ProblemReportTest, AnUnconfirmedSiteCheckIsResentWithItsRequestKey) {
    origin.script(kFormPath, {formWithKey(requestKey(1)), formWithKey(requestKey(2)),
                              formWithKey(requestKey(3))});
    // The third report finds the list used up and gets the last reply again, the page that
    // confirms the site check.
    origin.script(kSubmitPath, {html(thanksPage()), html(thanksPage(kSiteId))});
    ReportContext fromSiteCheck = sampleReportContext();
    fromSiteCheck.siteDiagnostic = sampleSiteRecord();
    // The service thanked for the message but did not name the site check, so the whole report
    // counts as unconfirmed and its key is kept.
    EXPECT_EQ(report(fromSiteCheck, QStringLiteral("сайт не открывается"),
                     QStringLiteral("Smart Adaptive")),
              kSiteUnconfirmed);
    EXPECT_EQ(fieldOf(lastBody(), "request_key"), requestKey(1));
    // The label plays no part in a site check's identity; the context is captured afresh.
    fromSiteCheck.capturedAt += 5s;
    EXPECT_EQ(
        report(fromSiteCheck, QStringLiteral("сайт не открывается"), QStringLiteral("Напрямую")),
        kSent);
    // The second form page offered key 2, yet key 1 is posted, so neither the new label nor the
    // later capture time made this a different report.
    EXPECT_EQ(fieldOf(lastBody(), "request_key"), requestKey(1));
    EXPECT_EQ(report(fromSiteCheck, QStringLiteral("сайт не открывается")), kSent);
    // The second attempt was confirmed, which ends the reuse. The same content sent once more is a
    // new report with the key of its own form page.
    EXPECT_EQ(fieldOf(lastBody(), "request_key"), requestKey(3));
}

TEST_F(ProblemReportTest, EveryFailureIsOneSentence) {
    // The valid thanks page comes first and the filler sits in a comment, so the size is the one
    // thing wrong with this reply. The filler alone has the permitted length, and the page around
    // it takes the body over.
    std::string huge = thanksPage() + "<!--";
    huge += std::string(HttpDiagnosticsBackend::kMostReplyBytes, 'x') + "-->";
    ScriptedReply cut = html(thanksPage());
    // Ten bytes arrive and the connection ends. The service may have stored the report by then, so
    // the sentence speaks of a missing confirmation, not of a refusal.
    cut.cutAfter = 10;
    // Several rows carry a valid thanks page with a status other than 200, which shows that the
    // status is judged before the page: a 201 is refused and a 429 is busy.
    const struct {
        const char* name;
        std::string path;
        ScriptedReply reply;
        std::string outcome;
    } cases[] = {
        {"a form page without fields", kFormPath, html("<html></html>"), kPreparation},
        {"a form page 429", kFormPath, ScriptedReply::withStatus(429), kBusy},
        {"a form page 500", kFormPath, ScriptedReply::withStatus(500), kRefused},
        {"a reply 429", kSubmitPath, ScriptedReply::withStatus(429, thanksPage()), kBusy},
        {"a reply 302", kSubmitPath, ScriptedReply::redirect(302, "/support/thanks"), kRefused},
        {"a reply 201", kSubmitPath, ScriptedReply::withStatus(201, thanksPage()), kRefused},
        {"a reply over 1 MiB", kSubmitPath, html(huge), kUnreadable},
        {"a reply cut short", kSubmitPath, cut, kUnconfirmed},
        {"a reply that is not UTF-8", kSubmitPath, html(thanksPage() + "\xff"), kUnconfirmed},
    };
    // Both paths are reset to good replies before the row's own reply is set. In the other order
    // the reset would overwrite it, and without the reset the fault of the row before would
    // remain.
    for (const auto& c : cases) {
        origin.script(kFormPath, test::validSupportForm());
        origin.script(kSubmitPath, html(thanksPage()));
        origin.script(c.path, c.reply);
        EXPECT_EQ(report(), c.outcome) << c.name;
    }
    // The 302 was reported as refused and its target never requested, so the form is not sent on
    // to another address.
    EXPECT_EQ(origin.hits("/support/thanks"), 0);

    // An access record that cannot be read stops the report before its POST.
    origin.script(kSubmitPath, html(thanksPage()));
    host.forget(kAccessChannel, QStringLiteral("load"));
    host.answer(kAccessChannel, QStringLiteral("load"), std::string("{\"session\":"));
    // The form page may still be fetched in this case, so the POSTs are counted and not all
    // requests.
    const int before = submits();
    EXPECT_EQ(report(), kUnconfirmed);
    EXPECT_EQ(submits(), before);
}

TEST_F(ProblemReportTest, OneReportAtATimeAndNoneAfterDispose) {
    ScriptedReply held = html(thanksPage());
    held.holdHead = true;
    origin.script(kSubmitPath, held);
    auto running = send(sampleReportContext(), QStringLiteral("Не грузит видео"));
    // The report must have reached its POST before the second one starts; otherwise the request
    // count taken next could still grow by itself.
    ASSERT_TRUE(test::spinUntil([this]() { return submits() == 1; }));
    const auto seen = origin.requests().size();
    EXPECT_EQ(report(), kRunning);
    EXPECT_EQ(origin.requests().size(), seen) << "refused without traffic";

    // Disposal ends the running report without moving the clock. Its POST had arrived but no
    // answer was read, so the outcome is unconfirmed. Afterwards new reports get the same sentence
    // as during a running one.
    backend.dispose();
    EXPECT_EQ(outcome(running), kUnconfirmed) << "the running report is aborted";
    EXPECT_EQ(report(), kRunning);
    EXPECT_EQ(report(sampleReportContext(), QStringLiteral("a")), kRunning)
        << "refused before the length check";
    EXPECT_EQ(origin.requests().size(), seen) << "nothing after dispose";
    // The origin still holds the reply's head; this lets it finish.
    origin.release();
}

TEST_F(ProblemReportTest, TheNextReportGoesOnceOneEnded) {
    ScriptedReply held = html(thanksPage());
    held.holdHead = true;
    origin.script(kSubmitPath, held);
    auto running = send(sampleReportContext(), QStringLiteral("Не грузит видео"));
    ASSERT_TRUE(test::spinUntil([this]() { return submits() == 1; }));
    origin.release();
    // Taking the outcome waits for the first report to end. Started any earlier, the next one
    // could still be turned away as a second report.
    EXPECT_EQ(outcome(running), kSent);
    EXPECT_EQ(report(), kSent);
}

TEST_F(ProblemReportTest, ASilentServerIsCutAtThirtySeconds) {
    // The form page comes late in real time while the fake clock has moved on, so the POST's own
    // head limit would fall after the watchdog: only the watchdog can end it at 30 s.
    ScriptedReply slowForm = test::validSupportForm();
    // This delay runs in real time, unlike the limits. It leaves room to move the fake clock while
    // the form page is still on its way.
    slowForm.delay = 300ms;
    origin.script(kFormPath, slowForm);
    ScriptedReply silent = html(thanksPage());
    silent.holdHead = true;
    origin.script(kSubmitPath, silent);

    auto running = send(sampleReportContext(), QStringLiteral("Не грузит видео"));
    // Connected first: the connect limit runs on the fake clock too.
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits(kFormPath) == 1; }));
    clock.advance(23s);
    // The POST starts at 23 s on the fake clock, so at 30 s it is just 7 s old.
    ASSERT_TRUE(test::spinUntil([this]() { return submits() == 1; }));
    clock.advance(6900ms);
    // 23 s and 6.9 s make 29.9 s. Draining lets a limit that fired too early finish the report
    // before the check; the next 100 ms reach 30 s exactly.
    FakeClock::drain();
    EXPECT_FALSE(running.isReady()) << "29.9 s";
    clock.advance(100ms);
    EXPECT_EQ(outcome(running), kUnconfirmed);

    // The slot is free again.
    origin.release();
    origin.script(kFormPath, test::validSupportForm());
    origin.script(kSubmitPath, html(thanksPage()));
    EXPECT_EQ(report(), kSent);
}

TEST_F(ProblemReportTest, ALongFormLosesEventsFromTheOldestEndThenTheStateMembers) {
    test::runTask(journal->begin(sampleMeasurement()));
    test::runTask(journal->finish(sampleMeasurement()));
    AppLogJournal events(eventsFolder());
    // The duration serves as a serial number, which makes it possible to tell later which of the
    // 20 events were kept.
    for (int n = 0; n < 20; ++n) {
        test::runTask(events.append(
            Json{{"event", "appResume"}, {"at", "2026-03-01T06:00:00.000Z"}, {"duration_ms", n}},
            QStringLiteral("1.4.0+52")));
    }

    // Without events the form fits; with all of them it does not.
    ReportContext fits = sampleReportContext();
    // The long host takes up most of the body limit, so what is left holds some of the 20 events
    // but not all.
    fits.siteDiagnostic = largeSiteRecord(53'000);
    origin.script(kSubmitPath, html(thanksPage(kSiteId)));
    EXPECT_EQ(report(fits), kSent);
    const std::string body = lastBody();
    auto fields = formFields(body);
    EXPECT_LE(body.size(), static_cast<std::size_t>(kMostReportBodyBytes));
    // This ties the test's own size calculation to the real body. The check with one more event
    // below relies on that calculation, so it would mean nothing if the two differed.
    EXPECT_EQ(encodedSize(fields), body.size()) << "the client encodes as the service decodes";
    const Json information = Json::parse(fieldOf(body, "client_info"));
    // Dropping some events was enough, so the snapshot and the last measurement are still there.
    // They are given up only when no event is left to drop.
    EXPECT_EQ(keysOf(information),
              (std::vector<std::string>{"platform", "browser_time", "current_snapshot",
                                        "app_version", "last_measurement", "recent_app_events"}));
    const Json& kept = information["recent_app_events"];
    // Both bounds are needed: an empty list would have no front to read, and a full one would have
    // no dropped event left to test with.
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), 20u);
    // The numbers must rise by one without gaps and end at 19. If 12 events were kept, for
    // example, they would be 8 to 19.
    const int oldestKept = kept.front()["duration_ms"].get<int>();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i]["duration_ms"], oldestKept + static_cast<int>(i))
            << "the newest, in order";
    }
    EXPECT_EQ(kept.back()["duration_ms"], 19);
    // One more of the older events would not have fitted.
    Json withOneMore = information;
    // The event that was dropped last is rebuilt from the oldest kept one, with the number before
    // it. Its other members keep the same length, so its size is true to the original.
    Json older = kept.front();
    older["duration_ms"] = oldestKept - 1;
    withOneMore["recent_app_events"].insert(withOneMore["recent_app_events"].begin(), older);
    for (auto& [name, value] : fields) {
        if (name == "client_info") {
            value = withOneMore.dump();
        }
    }
    // Together with the upper bound checked above, this shows that the client stops dropping at
    // the first size that fits and does not remove more than it must.
    EXPECT_GT(encodedSize(fields), static_cast<std::size_t>(kMostReportBodyBytes));

    // Still too long without any event: the state goes, the rest stays, and the body goes as it is.
    ReportContext tooLong = sampleReportContext();
    tooLong.siteDiagnostic = largeSiteRecord(70'000);
    EXPECT_EQ(report(tooLong), kSent);
    // The limit is a goal and not a condition for sending: with nothing left to remove, the report
    // is posted although it is too long.
    const std::string longBody = lastBody();
    EXPECT_GT(longBody.size(), static_cast<std::size_t>(kMostReportBodyBytes));
    const Json rest = Json::parse(fieldOf(longBody, "client_info"));
    // Gone are the snapshot, the last measurement and the events. What stays still tells which app
    // on which platform sent the report and when.
    EXPECT_EQ(keysOf(rest), (std::vector<std::string>{"platform", "browser_time", "app_version"}));
    EXPECT_EQ(rest["browser_time"], "2026-03-01T07:00:00.123456Z");
    // The site check is never shortened to save space, although it is by far the largest part
    // here.
    EXPECT_EQ(fieldOf(longBody, "site_diagnostic"),
              largeSiteRecord(70'000).compactJson().toStdString());
    // All eight fields are still there and in order, so the shortening worked inside "client_info"
    // and removed no field.
    std::vector<std::string> names;
    for (const auto& [name, value] : formFields(longBody)) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"csrf", "request_key", "started_at", "description",
                                               "website", "mode_proof", "client_info",
                                               "site_diagnostic"}));
}

TEST_F(ProblemReportTest, RecentEventsComeFromTheEventServicesJournal) {
    AppLogJournal events(eventsFolder());
    // There is one event more than the 20 that a report carries. Numbers 0 to 20 are stored and 0
    // is left behind.
    for (int n = 0; n < 21; ++n) {
        test::runTask(events.append(
            Json{{"event", "appResume"}, {"at", "2026-03-01T06:00:00.000Z"}, {"duration_ms", n}},
            QStringLiteral("1.4.0+52")));
    }
    EXPECT_EQ(report(), kSent);
    const Json sent = lastClientInformation();
    std::vector<int> durations;
    for (const auto& event : sent["recent_app_events"]) {
        durations.push_back(event["duration_ms"].get<int>());
        // This flag is the journal's own note on delivery and does not belong in a report.
        EXPECT_FALSE(event.contains("sent"));
    }
    std::vector<int> newest(20);
    // `iota` fills the list with 1 to 20, the newest twenty with the oldest first.
    std::iota(newest.begin(), newest.end(), 1);
    EXPECT_EQ(durations, newest);

    // Large events: fewer go, the newest, within 16384 bytes of client information.
    std::vector<std::string> frames;
    for (int i = 0; i < 5; ++i) {
        // A frame has 9 + 140 + 5 + 3 = 157 characters and an event five of them, 785. Twenty such
        // events bring 15700 bytes of frames alone, and with their ids and other members they
        // exceed 16384.
        frames.push_back("app/quil/" + std::string(140, 'f') + ".cpp:" + std::to_string(100 + i));
    }
    for (int n = 21; n < 41; ++n) {
        test::runTask(events.append(Json{{"event", "appResume"},
                                         {"at", "2026-03-01T06:00:00.000Z"},
                                         {"duration_ms", n},
                                         {"frames", frames}},
                                    QStringLiteral("1.4.0+52")));
    }
    EXPECT_EQ(report(), kSent);
    const Json information = lastClientInformation();
    // This limit applies to the JSON text before encoding, apart from the limit on the whole
    // encoded body, which this report does not come near.
    EXPECT_LE(information.dump().size(), kMostClientInformationBytes);
    const Json& kept = information["recent_app_events"];
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 20u);
    EXPECT_EQ(kept.back()["duration_ms"], 40);
    // Events are dropped whole: the oldest one kept still has all five frames.
    EXPECT_EQ(kept.front()["frames"].size(), 5u);

    // A journal that cannot be read leaves the events out; the report goes.
    QFile file(events.filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"records\":");
    file.close();
    EXPECT_EQ(report(), kSent);
    EXPECT_FALSE(lastClientInformation().contains("recent_app_events"));
    // The fault stays within its own source. The other parts of the client information are sent as
    // usual.
    EXPECT_TRUE(lastClientInformation().contains("current_snapshot"));
}

TEST_F(ProblemReportTest, ADeviceSnapshotLaterThanTwoSecondsIsLeftOut) {
    // The backend already exists at this point; it sees the new lookup because it goes through the
    // member on each call.
    deviceLookup = [this]() { return lateDevice(&clock); };
    auto running = send(sampleReportContext(), QStringLiteral("Не грузит видео"));
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits(kFormPath) == 1; }));
    // The lookup would answer at 3 s, so at 2 s the report goes on without it. The coroutine is
    // still asleep then, and the advance in `TearDown` is what carries it to its end.
    clock.advance(2s);
    EXPECT_EQ(outcome(running), kSent);
    const Json snapshot = lastClientInformation()["current_snapshot"];
    EXPECT_FALSE(snapshot.contains("device"));
    // The device member alone is missing. The rest of the snapshot comes from the report's context
    // and did not have to wait.
    EXPECT_TRUE(snapshot.contains("server"));
    EXPECT_EQ(lastClientInformation()["app_version"], "1.4.0+52");

    // With a prompt lookup the same backend sends the device again, so one late answer does not
    // switch it off for later reports.
    deviceLookup = []() -> QCoro::Task<Json> { co_return sampleDeviceSnapshot(); };
    EXPECT_EQ(report(), kSent);
    EXPECT_EQ(lastClientInformation()["current_snapshot"]["device"]["device_model"],
              "MacBookPro18,3");
}

TEST_F(ProblemReportTest, AClientWithoutAJournalFolderSendsNoEvents) {
    AppLogJournal events(eventsFolder());
    // The event is really on disk. Its absence below is therefore due to the client and not to an
    // empty folder.
    test::runTask(events.append(Json{{"event", "appStart"}, {"at", "2026-03-01T06:00:00.000Z"}},
                                QStringLiteral("1.4.0+52")));
    // No journal is passed, so this client has no folder to find the events by. It shares the
    // fixture's origin and clock, and its POST is read with the same helpers.
    HttpDiagnosticsBackend plain(dependencies());
    EXPECT_EQ(
        outcome(test::startTask(plain.sendReport(
            sampleReportContext(), QStringLiteral("Не грузит видео"), QStringLiteral("Dynamic")))),
        kSent);
    EXPECT_EQ(
        keysOf(lastClientInformation()),
        (std::vector<std::string>{"platform", "browser_time", "current_snapshot", "app_version"}));
}

}  // namespace
}  // namespace quil
