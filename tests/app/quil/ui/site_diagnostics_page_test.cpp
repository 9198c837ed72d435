/*
 * Drives the site check page through its own widgets and compares what it shows, stores, copies
 * and sends. The fixture owns a fake clock, scripted network answers, an in-memory preference
 * store, and a fake clipboard and lifecycle, and gives them to the page through a container and an
 * input struct. A test first arranges stored text or queues a scripted check, then opens the page,
 * then advances the clock so that stages, time limits and saves take place. Preference writes pass
 * through a wrapper that can hold them back. The last test replaces the scripted transport and the
 * recording sender with real ones over local TLS servers, and there it waits on the event loop.
 */
#include "app/quil/ui/site_diagnostics_page.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock_provider.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/diagnostics_io.h"
#include "app/quil/data/site_diagnostic_store.h"
#include "app/quil/data/site_diagnostics_io.h"
#include "app/quil/ui/site_diagnostics_page_parts.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/golden_image.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/qt_printers.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/problem_report_samples.h"
#include "tests/support/scripted_site_session.h"
#include "tests/support/support_form.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace quil {
namespace {

using namespace std::chrono;
using test::SiteStep;
using Kind = SiteDiagnosticStageKind;

// Taken from the store class, so text planted by a test and text written by the page meet under
// the same key.
const QString kKey = QString::fromLatin1(PreferencesSiteDiagnosticStore::kKey);
// The page shows one of these three notices beside a record: this one after reading it on opening,
// the next after a successful save, and the third when the save failed or took too long.
const QString kRestoredNotice = QStringLiteral("Последний сохранённый замер. Это не текущий статус сайта.");
const QString kSavedNotice = QStringLiteral("Сохранено на устройстве. Для разбора отправьте отчёт ниже.");
const QString kNotSavedNotice = QStringLiteral("Не удалось сохранить на устройстве. Скопируйте или отправьте отчёт.");
// Stands in place of the record's own conclusion whenever the record says the route changed, even
// if all four stages passed.
const QString kRouteChangedText =
    QStringLiteral("Во время проверки изменился режим, сеанс VPN или приложение ушло в фон. Результат нельзя "
                   "считать проверкой одного подключения. Повторите замер.");

// The controller as the page sees it: something that notifies.
class StandInController final : public ChangeNotifier {
public:
    // A notification carries no data. The page has to sample the connection context again to learn
    // whether anything relevant changed.
    void change() { notifyListeners(); }
};

// The preference store, whose writes a test can hold until it releases them.
class HeldWritesStore final : public KeyValueStore {
public:
    // The inner store is shared with the test, which can read and write it directly and so get
    // past a hold.
    explicit HeldWritesStore(std::shared_ptr<test::InMemoryKeyValueStore> inner) : m_inner(std::move(inner)) {}

    // Reads are not held, so a page can restore a record while a write is waiting.
    std::optional<PreferenceValue> get(const QString& key) const override { return m_inner->get(key); }
    QStringList keys() const override { return m_inner->keys(); }
    QCoro::Task<Result<Unit, ErrorPtr>> set(QString key, PreferenceValue value) override {
        // The flag is looked at once, when the write starts. Clearing it later does not free a
        // write that already waits; only release() does.
        if (hold) {
            // The future is a named local so that it lives in the coroutine frame for as long as
            // the write is suspended.
            const auto released = m_release.future();
            co_await released;
        }
        // The key and value were taken by value, so they are still alive here after the wait and
        // can be moved on.
        co_return co_await m_inner->set(std::move(key), std::move(value));
    }
    QCoro::Task<Result<Unit, ErrorPtr>> remove(QString key) override { return m_inner->remove(std::move(key)); }

    // The completer is not replaced afterwards, so one release opens the store for good, even for
    // writes that start with the flag set again.
    void release() { m_release.complete(); }

    bool hold = false;

private:
    std::shared_ptr<test::InMemoryKeyValueStore> m_inner;
    Completer<Unit> m_release;
};

// Stands for preferences that are slow to load: the store is handed out only once `loaded`
// completes. Both parameters are by value because the coroutine may be suspended long after its
// caller returned.
QCoro::Task<std::shared_ptr<KeyValueStore>> preferencesAfter(SharedFuture<Unit> loaded,
                                                             std::shared_ptr<KeyValueStore> store) {
    co_await loaded;
    co_return store;
}

// The time is built in the machine's local zone because the page prints local time. An expected
// text such as 01.03.2026 07:05 therefore holds in whatever zone the tests run.
WallTime localTime(int year, int month, int day, int hour, int minute) {
    const QDateTime local(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
    return WallTime(milliseconds(local.toMSecsSinceEpoch()));
}

// A finished check of `host`: four passed stages and a 200.
SiteDiagnosticRecord passedRecord(const QString& host, WallTime startedAt, const QString& mode, bool vpn,
                                  bool routeChanged) {
    // The four durations add up to the total given below: 12 + 31 + 58 + 184 = 285 ms.
    std::vector<SiteDiagnosticStage> stages{
        {.stage = Kind::dns, .durationMs = 12, .dnsAddressCount = 2},
        {.stage = Kind::tcp, .durationMs = 31},
        {.stage = Kind::tls, .durationMs = 58},
        {.stage = Kind::http, .durationMs = 184, .httpCode = 200},
    };
    // The conclusion is worked out first, because the next statement moves the stages away.
    auto conclusion = conclude(stages);
    return SiteDiagnosticRecord(SiteDiagnosticResult(QStringLiteral("0123456789abcdef0123456789abcdef"), host,
                                                     startedAt, 285, std::move(stages), std::move(conclusion)),
                                mode, vpn, routeChanged, QStringLiteral("1.4.0+77"));
}

// Joins the stage statuses in stage order, so one comparison covers the whole check. A check
// stopped during TLS reads "ok ok cancelled skipped".
QString statuses(const SiteDiagnosticRecord& record) {
    QStringList names;
    for (const auto& stage : record.result().stages()) {
        names << siteStatusName(stage.status);
    }
    return names.join(QLatin1Char(' '));
}

// Owns everything the page depends on. Members are built in the order they are declared and
// destroyed in reverse, so a member that refers to another has to stand below it.
class SiteDiagnosticsPageTest : public ::testing::Test {
protected:
    // Preferences count as loaded by default, so open() restores at once. A test of the slow case
    // assigns a fresh completer before it opens the page.
    SiteDiagnosticsPageTest() {
        preferencesLoaded.complete();
        navigator.setHome(new QWidget);
    }

    // The callbacks capture the fixture and read its members when they are called, not when the
    // page is built. A test can therefore change the context, the failure or the hold while the
    // page is open.
    SiteDiagnosticsPage::Inputs inputs() {
        return {.captureContext =
                    [this]() {
                        // Counting starts at 1, so the default failingCapture of 0 matches no
                        // call. In a check without notifications, call 1 is the start and call 2
                        // the end.
                        if (++captures == failingCapture) {
                            throw StateError(QStringLiteral("no connection context"));
                        }
                        // Returned by value, so a later change to the fixture's context does not
                        // alter a sample the page already took.
                        return context;
                    },
                .onSendReport = [this](SiteDiagnosticRecord record, QString text) -> QCoro::Task<void> {
                    return sendReport(std::move(record), std::move(text));
                },
                .appVersion = QStringLiteral("1.4.0+77"),
                .controller = controller};
    }

    // Plays the home screen's sender. A test can replace it entirely through reportSender;
    // otherwise it records the report, waits if told to, and then fails if told to.
    QCoro::Task<void> sendReport(SiteDiagnosticRecord record, QString text) {
        if (reportSender) {
            co_await reportSender(std::move(record), std::move(text));
            co_return;
        }
        // Recorded before the hold and the failure, so a test can see what was handed over even
        // when the send never succeeds.
        sentReports.emplace_back(std::move(record), std::move(text));
        if (sendHold) {
            // Kept in a local so that the future outlives the suspension. The test completes it
            // through sendHold to let the send finish.
            const auto held = sendHold->future();
            co_await held;
        }
        // A null error means the send succeeds.
        if (sendFailure) {
            sendFailure.rethrow();
        }
    }

    // Opens a page over the navigator's home, as the home screen pushes it.
    SiteDiagnosticsPage* open() {
        // Stored text, a replaced engine maker and an unfinished preference load have to be in
        // place before this call, since the page is handed its inputs and starts its restore here.
        page = new SiteDiagnosticsPage(inputs(), container, makeEngine);
        navigator.push(page, {QStringLiteral("/site-diagnostic")});
        // Lets the restore finish, so a test sees the page in its settled state unless the
        // preferences are still loading.
        settle();
        return page;
    }

    // Removes the page and proves that it is gone. Deferred deletions normally wait for the event
    // loop, so they are delivered by hand here; the guarded pointer turns null only when the
    // widget is really destroyed.
    void close() {
        navigator.pop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(page.isNull());
    }

    // Runs work that is already due. It names no clock instance, so fake time stands still; use
    // clock.advance() when a stage or a time limit has to elapse.
    static void settle() { test::FakeClock::drain(); }

    // The key event goes straight to the field, so neither focus nor a visible window is needed.
    // Delivery is synchronous, which is why the event can live on the stack.
    void pressEnter() {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(page->hostField(), &press);
        settle();
    }

    // Writes to the inner store directly, past the hold, and accepts arbitrary text, including
    // text that is no valid record. Call it before open(), because the page restores when it
    // opens.
    void storeText(const QString& text) { ASSERT_TRUE(test::runTask(memory->set(kKey, text)).has_value()); }

    // Gives no value when the key is absent or does not hold text. Two empty optionals compare
    // equal, so tests that compare this with page->record() also need to check that a record
    // exists.
    std::optional<SiteDiagnosticRecord> stored() const {
        if (!memory->values().contains(kKey)) {
            return std::nullopt;
        }
        const auto value = memory->values().value(kKey);
        const QString* text = std::get_if<QString>(&value);
        if (text == nullptr) {
            return std::nullopt;
        }
        // Malformed JSON throws here and fails the test instead of passing for an absent record.
        return SiteDiagnosticRecord::fromJson(nlohmann::ordered_json::parse(text->toStdString()));
    }

    // dns, tcp and tls pass after 10, 20 and 30 ms; http answers 200 after 40 ms unless scripted.
    std::shared_ptr<test::ScriptedSiteSession> queueCheck(test::SiteScript changes = {}) {
        // The defaults take 10 + 20 + 30 + 40 = 100 ms in all, which is why tests advance the
        // clock by 100 ms to finish an ordinary check.
        test::SiteScript script{{Kind::dns, SiteStep::addressCount(2, 10ms)},
                                {Kind::tcp, SiteStep::answer(20ms)},
                                {Kind::tls, SiteStep::answer(30ms)},
                                {Kind::http, SiteStep::reply(200, std::nullopt, 40ms)}};
        // Replaces only the stages that the test names. Passing a hanging TLS step, for example,
        // keeps the DNS, TCP and HTTP answers as they are.
        for (auto& [kind, step] : changes) {
            script[kind] = step;
        }
        // The script has to be queued before the check starts.
        return transport->queue(std::move(script));
    }

    // Replaces whatever is in the field and submits it. The clock does not move, so an accepted
    // host is left waiting in its first stage.
    void typeAndCheck(const QString& text) {
        page->hostField()->setText(text);
        pressEnter();
    }

    // Declared first so that the theme is installed before a widget is created and outlasts them
    // all.
    const QuilThemeInstallation theme;
    // Stands above the container, the transport and the navigator because all three are given this
    // clock and must not outlive it.
    test::FakeClock clock;
    std::shared_ptr<test::FakeAppLifecycle> lifecycle = std::make_shared<test::FakeAppLifecycle>();
    std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
    std::shared_ptr<test::InMemoryKeyValueStore> memory = std::make_shared<test::InMemoryKeyValueStore>();
    // What the page sees. Tests keep `memory` for planting and reading text without being held up.
    std::shared_ptr<HeldWritesStore> preferences = std::make_shared<HeldWritesStore>(memory);
    // Assign a fresh completer before open() to keep the store loading, and complete it to let
    // both the restore and any waiting save go on.
    Completer<Unit> preferencesLoaded;
    // The clock is also the container's scheduler, so work the container schedules follows fake
    // time as well.
    Container container{
        {.overrides = {clockProvider.overrideWithValue(&clock),
                       appLifecycleProvider.overrideWithValue(std::static_pointer_cast<AppLifecycle>(lifecycle)),
                       clipboardProvider.overrideWithValue(std::static_pointer_cast<Clipboard>(clipboard)),
                       sharedPreferencesProvider.overrideWith([this](CellRef) {
                           return preferencesAfter(preferencesLoaded.future(),
                                                   std::static_pointer_cast<KeyValueStore>(preferences));
                       })},
         .scheduler = &clock}};
    std::shared_ptr<test::ScriptedSiteTransport> transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    // Run when an engine is needed, and replaceable before open(). It reads `transport` at that
    // moment and not when the fixture is built.
    SiteDiagnosticsPage::BackendMaker makeEngine = [this]() {
        return SiteDiagnosticsEngine::create(transport, clock, clock);
    };
    std::shared_ptr<StandInController> controller = std::make_shared<StandInController>();
    // The connection at the start of a check. A difference in the mode, the VPN flag or the route
    // key is enough to mark the record as having changed route.
    MeasurementContext context{.mode = QStringLiteral("smart"), .vpnConnected = true,
                               .routeKey = QStringLiteral("connected:2026-03-01T07:00:00.000Z")};
    // How often the page has sampled the context. It shows, for instance, that a refused host
    // never gets that far.
    int captures = 0;
    int failingCapture = 0;
    std::vector<std::pair<SiteDiagnosticRecord, QString>> sentReports;
    // Empty means sends finish at once. When set, a send stays in progress until the test
    // completes it.
    std::optional<Completer<Unit>> sendHold;
    std::function<QCoro::Task<void>(SiteDiagnosticRecord, QString)> reportSender;
    ErrorPtr sendFailure;
    // Declared after the clock, the container and the transport, so it is destroyed before them,
    // along with the widgets parented to it.
    RootNavigator navigator{nullptr, &clock};
    // A guarded pointer, because the page is deleted through the navigator and not by the fixture.
    QPointer<SiteDiagnosticsPage> page;
};

TEST_F(SiteDiagnosticsPageTest, OpeningShowsTheStoredRecordWithTheRestoredNotice) {
    const WallTime started = localTime(2026, 3, 1, 7, 5);
    // An empty `text` means that the page should show the conclusion held in the record. The
    // changed route has its own fixed sentence instead.
    const struct {
        const char* name;
        SiteDiagnosticRecord record;
        QString heading;
        QString text;
        QString context;
    } cases[] = {
        {"a plain check",
         passedRecord(QStringLiteral("example.com"), started, QStringLiteral("smart"), true, false),
         QStringLiteral("Что удалось выяснить"), {}, QStringLiteral("Smart Adaptive · VPN в приложении включён")},
        {"a check whose route changed",
         passedRecord(QStringLiteral("example.com"), started, QStringLiteral("direct"), false, true),
         QStringLiteral("Подключение изменилось"), kRouteChangedText,
         QStringLiteral("Напрямую · VPN в приложении выключен")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row plants its record first and then opens a new page, since restoring happens on
        // opening.
        storeText(row.record.compactJson());
        open();
        EXPECT_EQ(page->record(), row.record);
        EXPECT_EQ(page->hostField()->text(), QStringLiteral("example.com"));
        EXPECT_EQ(page->notice(), kRestoredNotice);
        EXPECT_FALSE(page->noticeLine()->isHidden());
        EXPECT_EQ(page->error(), std::nullopt);
        EXPECT_FALSE(page->resultsCard()->isHidden());
        EXPECT_EQ(page->resultsHeading()->text(), row.heading);
        EXPECT_EQ(page->resultsText()->text(), row.text.isEmpty() ? row.record.result().conclusion() : row.text);
        // Host and start time in local form, as given to localTime() above.
        EXPECT_EQ(page->targetLine()->text(), QStringLiteral("example.com · 01.03.2026 07:05"));
        EXPECT_EQ(page->contextLine()->text(), row.context);
        EXPECT_EQ(page->stageStatus(Kind::dns), QStringLiteral("Успешно · 12 мс"));
        EXPECT_EQ(page->stageStatus(Kind::http), QStringLiteral("Успешно · HTTP 200 · 184 мс"));
        EXPECT_FALSE(page->copyButton()->isHidden());
        EXPECT_FALSE(page->sendCard()->isHidden());
        // A restored record can be sent straight away; no new check is needed first.
        EXPECT_TRUE(page->sendButton()->isEnabled());
        EXPECT_TRUE(page->sentLine()->isHidden());
        close();
    }
}

// A mode the page does not know, such as moon_base, gets the same label as "unknown". The record
// is still shown and not rejected.
TEST_F(SiteDiagnosticsPageTest, TheContextLineNamesEveryMode) {
    const struct {
        const char* mode;
        const char* label;
    } cases[] = {
        {"smart", "Smart Adaptive"}, {"dynamic", "Dynamic"}, {"frankfurt", "Frankfurt"},
        {"new_york", "New York"},    {"direct", "Напрямую"}, {"unknown", "Режим неизвестен"},
        {"moon_base", "Режим неизвестен"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mode);
        storeText(passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                               QString::fromLatin1(row.mode), true, false)
                      .compactJson());
        open();
        EXPECT_EQ(page->contextLine()->text(), QString::fromUtf8(row.label) + QStringLiteral(" · VPN в приложении включён"));
        close();
    }
}

TEST_F(SiteDiagnosticsPageTest, AStoredRecordNeverReplacesTypedText) {
    const auto record = passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                                     QStringLiteral("smart"), true, false);
    storeText(record.compactJson());
    // A fresh completer that is not complete keeps the restore waiting while the user types.
    preferencesLoaded = {};
    open();
    page->hostField()->setText(QStringLiteral("typed.example.org"));
    EXPECT_EQ(page->record(), std::nullopt);
    preferencesLoaded.complete();
    settle();
    // The late record is shown with its notice, but the host field keeps what was typed. An
    // untouched field would have taken the host of the record.
    EXPECT_EQ(page->record(), record);
    EXPECT_EQ(page->notice(), kRestoredNotice);
    EXPECT_EQ(page->hostField()->text(), QStringLiteral("typed.example.org"));
}

TEST_F(SiteDiagnosticsPageTest, AStoredTextTheStoreRejectsGivesTheEmptyPage) {
    const QString valid = passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                                       QStringLiteral("smart"), true, false)
                              .compactJson();
    // Four kinds of bad text: no JSON at all, JSON without the fields, a record cut short by its
    // last character, and a record that is sound except for one unknown stage name.
    for (const QString& text : {QStringLiteral("not json"), QStringLiteral("{}"), valid.left(valid.size() - 1),
                                QString(valid).replace(QStringLiteral("\"dns\""), QStringLiteral("\"dnz\""))}) {
        SCOPED_TRACE(text.left(40).toStdString());
        storeText(text);
        open();
        // Rejected text counts as having no record: no error, no notice, and both cards hidden.
        // The host field stays empty and shows only its placeholder.
        EXPECT_EQ(page->record(), std::nullopt);
        EXPECT_EQ(page->notice(), std::nullopt);
        EXPECT_EQ(page->error(), std::nullopt);
        EXPECT_TRUE(page->errorLine()->isHidden());
        EXPECT_TRUE(page->resultsCard()->isHidden());
        EXPECT_TRUE(page->sendCard()->isHidden());
        EXPECT_EQ(page->hostField()->text(), QString());
        EXPECT_EQ(page->hostField()->placeholderText(), QStringLiteral("chatgpt.com"));
        close();
    }
}

TEST_F(SiteDiagnosticsPageTest, ARestoreArrivingAfterACheckBeganIsDropped) {
    storeText(passedRecord(QStringLiteral("stored.example.org"), localTime(2026, 3, 1, 7, 5),
                           QStringLiteral("smart"), true, false)
                  .compactJson());
    // Keeps both the restore and the later save waiting for the store.
    preferencesLoaded = {};
    open();
    queueCheck();
    // Starting the check settles which record matters. From here on, the stored one may no longer
    // be shown.
    typeAndCheck(QStringLiteral("example.com"));
    ASSERT_TRUE(page->running());
    // The check ends while the preference store is still loading: its save gives up after 3 s.
    clock.advance(3100ms);
    ASSERT_FALSE(page->running());
    ASSERT_TRUE(page->record().has_value());
    EXPECT_EQ(page->notice(), kNotSavedNotice);

    // The restore and the abandoned save both become free to run at this point, so this is where a
    // stale record could replace the new one.
    preferencesLoaded.complete();
    settle();
    EXPECT_EQ(page->record()->result().targetHost(), QStringLiteral("example.com"));
    // The notice is not turned into "saved" once the page has given up waiting, even though the
    // write does succeed later.
    EXPECT_EQ(page->notice(), kNotSavedNotice);
    EXPECT_EQ(stored(), page->record()) << "the late save still lands";
}

TEST_F(SiteDiagnosticsPageTest, EnterChecksTheNormalisedHostAndShowsTheStagesAsTheyFinish) {
    open();
    queueCheck();
    navigator.show();
    // A field takes focus only in a shown and active window. Without these steps the later check
    // that focus was dropped would prove nothing.
    QApplication::setActiveWindow(&navigator);
    page->hostField()->setFocus();
    ASSERT_TRUE(page->hostField()->hasFocus());
    // Scheme, path and query are cut off and the host is lowercased before the check, and the
    // field then shows the cleaned form.
    typeAndCheck(QStringLiteral("https://Example.com/a?b"));
    EXPECT_EQ(page->hostField()->text(), QStringLiteral("example.com"));
    EXPECT_EQ(transport->openedHosts(), QStringList{QStringLiteral("example.com")});
    EXPECT_FALSE(page->hostField()->hasFocus());
    EXPECT_TRUE(page->running());
    EXPECT_FALSE(page->hostField()->isEnabled());
    for (auto* chip : page->quickPicks()) {
        EXPECT_FALSE(chip->isEnabled());
    }
    // While a check runs, the same button stops it, which is why it stays enabled when the field
    // and the quick picks do not.
    EXPECT_EQ(page->mainButton()->text(), QStringLiteral("Остановить проверку"));
    EXPECT_TRUE(page->mainButton()->isEnabled());
    EXPECT_FALSE(page->resultsCard()->isHidden());
    EXPECT_EQ(page->resultsHeading()->text(), QStringLiteral("Проверяем связь…"));
    EXPECT_TRUE(page->resultsText()->isHidden());
    EXPECT_TRUE(page->copyButton()->isHidden());
    EXPECT_TRUE(page->sendCard()->isHidden());
    for (const auto kind : kSiteDiagnosticStageKinds) {
        EXPECT_EQ(page->stageStatus(kind), QStringLiteral("Ожидание"));
    }

    // Exactly the DNS time. The TCP stage is running now, yet it still reads as waiting, because a
    // status changes only when its stage ends.
    clock.advance(10ms);
    EXPECT_EQ(page->stageStatus(Kind::dns), QStringLiteral("Успешно · 10 мс"));
    EXPECT_EQ(page->stageStatus(Kind::tcp), QStringLiteral("Ожидание"));
    EXPECT_EQ(page->liveStages().size(), 1u);

    // The remaining 20 + 30 + 40 ms. The save needs no fake time, so the page is idle again at 100
    // ms.
    clock.advance(90ms);
    EXPECT_FALSE(page->running());
    ASSERT_TRUE(page->record().has_value());
    const auto& record = *page->record();
    EXPECT_EQ(record.result().targetHost(), QStringLiteral("example.com"));
    EXPECT_EQ(record.mode(), QStringLiteral("smart"));
    EXPECT_TRUE(record.vpnConnected());
    EXPECT_FALSE(record.routeChanged());
    EXPECT_EQ(record.appVersion(), QStringLiteral("1.4.0+77"));
    // One sample at the start and one at the end. The end sample catches a change that nobody
    // announced.
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(stored(), record);
    EXPECT_EQ(page->notice(), kSavedNotice);
    EXPECT_EQ(page->resultsHeading()->text(), QStringLiteral("Что удалось выяснить"));
    EXPECT_EQ(page->resultsText()->text(), record.result().conclusion());
    EXPECT_EQ(page->stageStatus(Kind::http), QStringLiteral("Успешно · HTTP 200 · 40 мс"));
    EXPECT_TRUE(page->hostField()->isEnabled());
    EXPECT_EQ(page->mainButton()->text(), QStringLiteral("Проверить сайт"));
    EXPECT_FALSE(page->sendCard()->isHidden());
}

TEST_F(SiteDiagnosticsPageTest, QuickPicksOnlyFillTheField) {
    open();
    // Typed text is put in first to show that a quick pick replaces it.
    page->hostField()->setText(QStringLiteral("typed.example.org"));
    QStringList picked;
    for (auto* chip : page->quickPicks()) {
        chip->click();
        settle();
        picked << page->hostField()->text();
    }
    EXPECT_EQ(picked, (QStringList{QStringLiteral("chatgpt.com"), QStringLiteral("youtube.com"),
                                   QStringLiteral("web.telegram.org")}));
    // A pick neither starts a check nor opens a connection; the user still has to submit it.
    EXPECT_FALSE(page->running());
    EXPECT_TRUE(transport->openedHosts().isEmpty());
}

TEST_F(SiteDiagnosticsPageTest, ARefusedHostShowsItsSentenceAndKeepsTheRecord) {
    const auto record = passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                                     QStringLiteral("smart"), true, false);
    storeText(record.compactJson());
    open();
    const QString refused = QStringLiteral("https://example.com:8443/");
    QString sentence;
    // The expected sentence comes from the normaliser itself, so this test does not repeat its
    // wording. If nothing is thrown, the sentence stays empty and the assertion below stops the
    // test.
    try {
        normalizeSiteDiagnosticHost(refused);
    } catch (const SiteDiagnosticInputException& error) {
        sentence = error.message();
    }
    ASSERT_FALSE(sentence.isEmpty());
    typeAndCheck(refused);
    EXPECT_EQ(page->error(), sentence);
    EXPECT_EQ(page->errorLine()->text(), sentence);
    EXPECT_FALSE(page->errorLine()->isHidden());
    // A refusal leaves the record and notice on screen and the typed text in the field, so the
    // user can correct it.
    EXPECT_EQ(page->record(), record);
    EXPECT_EQ(page->notice(), kRestoredNotice);
    EXPECT_EQ(page->hostField()->text(), refused);
    EXPECT_FALSE(page->running());
    EXPECT_TRUE(transport->openedHosts().isEmpty());
    // The host is validated before the context is sampled, so a refused host costs no sample.
    EXPECT_EQ(captures, 0);
}

TEST_F(SiteDiagnosticsPageTest, StoppingEndsTheCheckAsAStoppedRecord) {
    open();
    queueCheck({{Kind::tls, SiteStep::hang()}});
    typeAndCheck(QStringLiteral("example.com"));
    // DNS and TCP end at 30 ms, so the stop at 45 ms falls 15 ms into the hanging TLS stage.
    clock.advance(45ms);
    page->mainButton()->click();
    settle();
    EXPECT_FALSE(page->running());
    EXPECT_EQ(page->stageStatus(Kind::tls), QStringLiteral("Остановлена · 15 мс"));
    // Stages after the stopped one are still recorded, as skipped with zero duration, so the
    // record keeps all four.
    EXPECT_EQ(page->stageStatus(Kind::http), QStringLiteral("Не выполнена · 0 мс"));
    ASSERT_TRUE(page->record().has_value());
    EXPECT_EQ(statuses(*page->record()), QStringLiteral("ok ok cancelled skipped"));
    // Stopping by hand is not a route change. The record is saved like that of a finished check.
    EXPECT_FALSE(page->record()->routeChanged());
    EXPECT_EQ(stored(), page->record());
    EXPECT_EQ(page->notice(), kSavedNotice);
}

// Covers the ways a change can be noticed: by a notification, by the sample at the end, or by the
// app lifecycle.
TEST_F(SiteDiagnosticsPageTest, AChangedConnectionMarksTheRecord) {
    // A copy, since the rows alter the fixture's context and each one has to begin from the same
    // state.
    const MeasurementContext start = context;
    const struct {
        const char* name;
        // `during` runs in the middle of the TLS stage. `atEnd` runs afterwards without notifying,
        // so only the final sample can reveal what it did.
        std::function<void()> during;
        std::function<void()> atEnd;
        bool changed;
        bool stopped;
    } cases[] = {
        {"nothing changes", [] {}, [] {}, false, false},
        {"the controller notifies, the context stays", [&] { controller->change(); }, [] {}, false, false},
        {"another mode",
         [&] {
             context.mode = QStringLiteral("direct");
             // The context alone would be noticed at the end of the check. The notification makes
             // the page look during it.
             controller->change();
         },
         [] {}, true, false},
        {"disconnected and connected again",
         [&] {
             context.vpnConnected = false;
             // The context has to be sampled at this notification. By the end it equals the start
             // again, so comparing only the two ends would miss the reconnection.
             controller->change();
             context = start;
             controller->change();
         },
         [] {}, true, false},
        {"a new tunnel session seen only at the end", [] {},
         [&] { context.routeKey = QStringLiteral("connected:2026-03-01T07:30:00.000Z"); }, true, false},
        {"paused", [&] { lifecycle->set(AppLifecycleState::paused); }, [] {}, true, true},
        {"hidden", [&] { lifecycle->set(AppLifecycleState::hidden); }, [] {}, false, false},
        {"inactive", [&] { lifecycle->set(AppLifecycleState::inactive); }, [] {}, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        context = start;
        // The lifecycle is shared by all rows, so a row that left the app paused must not affect
        // the next one.
        lifecycle->set(AppLifecycleState::resumed);
        open();
        // TLS now runs from 30 to 130 ms, so the 50 ms mark below lies inside it.
        queueCheck({{Kind::tls, SiteStep::answer(100ms)}});
        typeAndCheck(QStringLiteral("example.com"));
        clock.advance(50ms);
        row.during();
        settle();
        row.atEnd();
        // Reaches 250 ms, well past the end of this check at 170 ms.
        clock.advance(200ms);
        ASSERT_FALSE(page->running());
        ASSERT_TRUE(page->record().has_value());
        // Of the three lifecycle states tried, only paused marks the record and stops the check.
        // Hidden and inactive do neither.
        EXPECT_EQ(page->record()->routeChanged(), row.changed);
        EXPECT_EQ(statuses(*page->record()),
                  row.stopped ? QStringLiteral("ok ok cancelled skipped") : QStringLiteral("ok ok ok ok"));
        EXPECT_EQ(page->resultsHeading()->text(),
                  row.changed ? QStringLiteral("Подключение изменилось") : QStringLiteral("Что удалось выяснить"));
        EXPECT_EQ(page->resultsText()->text(),
                  row.changed ? kRouteChangedText : page->record()->result().conclusion());
        // The record keeps the context of the start.
        EXPECT_EQ(page->record()->mode(), QStringLiteral("smart"));
        // A row that switches to direct or drops the VPN still has the smart mode and a connected
        // VPN in its record, because the start sample is the one kept.
        EXPECT_TRUE(page->record()->vpnConnected());
        EXPECT_EQ(stored(), page->record());
        close();
    }
}

TEST_F(SiteDiagnosticsPageTest, ASaveThatFailsOrTakesLongerThanThreeSecondsStillLeavesAUsableRecord) {
    // The held row goes first, and its write does land in the end. The refused row therefore
    // starts with an older record in the store.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held past 3 s" : "refused");
        preferences->hold = held;
        // In the refused row the very next write fails. In the held row no write is to fail, only
        // to wait.
        memory->failWritesFrom(held ? 0 : memory->writes() + 1);
        open();
        queueCheck();
        typeAndCheck(QStringLiteral("example.com"));
        clock.advance(100ms);
        // The stages are done at 100 ms, but the page counts as running until the save ends or is
        // given up.
        if (held) {
            EXPECT_TRUE(page->running());
            EXPECT_EQ(page->mainButton()->text(), QStringLiteral("Остановить проверку"));
            EXPECT_TRUE(page->record().has_value()) << "the record shows while it is saved";
            // One millisecond short of the limit the page still waits; at exactly 3000 ms it gives
            // up.
            clock.advance(2999ms);
            EXPECT_TRUE(page->running());
            clock.advance(1ms);
        }
        EXPECT_FALSE(page->running());
        EXPECT_EQ(page->notice(), kNotSavedNotice);
        ASSERT_TRUE(page->record().has_value());
        const auto record = *page->record();

        // Copying and sending use the record held by the page, so neither depends on a successful
        // save.
        page->copyButton()->click();
        EXPECT_EQ(clipboard->content, record.exportJson());
        page->sendButton()->click();
        settle();
        ASSERT_FALSE(sentReports.empty());
        EXPECT_EQ(sentReports.back().first, record);
        EXPECT_TRUE(page->sent());
        if (held) {
            // The save that was given up still completes.
            EXPECT_NE(stored(), record);
            // Giving up only ends the page's waiting. The write itself was not cancelled and
            // completes once released.
            preferences->release();
            settle();
            EXPECT_EQ(stored(), record);
            EXPECT_EQ(page->notice(), kNotSavedNotice);
            // Turned off for the next row, where the write has to reach the inner store and be
            // refused there.
            preferences->hold = false;
        } else {
            // The store keeps the record of the held row, because the refused write changed
            // nothing.
            EXPECT_NE(stored(), record);
        }
        close();
    }
}

// Length is judged after trimming. Nothing left means the default text naming the host, one or two
// characters are refused, and 3 to 300 are sent trimmed.
TEST_F(SiteDiagnosticsPageTest, TheDescriptionIsEmptyOrThreeTo300Characters) {
    const QString host = QStringLiteral("example.com");
    // The 300-character row uses a Cyrillic letter that takes two bytes in UTF-8, so the limit
    // must count characters and not the 600 bytes.
    const struct {
        const char* name;
        QString typed;
        std::optional<QString> sent;
    } cases[] = {
        {"empty sends the default text", {}, QStringLiteral("Проверка сайта example.com")},
        {"blanks count as empty", QStringLiteral("  \n "), QStringLiteral("Проверка сайта example.com")},
        {"two characters", QStringLiteral("ab"), std::nullopt},
        {"one character among blanks", QStringLiteral("  a "), std::nullopt},
        {"three characters, trimmed", QStringLiteral(" abc\n"), QStringLiteral("abc")},
        {"300 characters", QString(300, QChar(0x044f)), QString(300, QChar(0x044f))},
    };
    storeText(passedRecord(host, localTime(2026, 3, 1, 7, 5), QStringLiteral("smart"), true, false).compactJson());
    open();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        sentReports.clear();
        // Changing the text also clears the sent state left by the row before, which makes the
        // button usable again.
        page->descriptionField()->setPlainText(row.typed);
        page->sendButton()->click();
        settle();
        if (row.sent) {
            ASSERT_EQ(sentReports.size(), 1u);
            EXPECT_EQ(sentReports[0].second, *row.sent);
            EXPECT_EQ(sentReports[0].first, page->record());
            // A successful send also removes the error that a refused row left behind.
            EXPECT_EQ(page->error(), std::nullopt);
            EXPECT_TRUE(page->sent());
        } else {
            // The length is checked before the sender is called, so a refused description leaves
            // no report.
            EXPECT_TRUE(sentReports.empty());
            EXPECT_EQ(page->error(), QStringLiteral("Описание должно содержать от 3 до 300 символов."));
            EXPECT_FALSE(page->sent());
        }
    }
    // Typing stops at 300 characters, and the counter shows how many there are.
    page->descriptionField()->setPlainText(QString(301, QLatin1Char('x')));
    EXPECT_EQ(page->descriptionField()->toPlainText(), QString(300, QLatin1Char('x')));
    EXPECT_EQ(page->descriptionCounter()->text(), QStringLiteral("300/300"));
    page->descriptionField()->setPlainText(QStringLiteral("abcd"));
    EXPECT_EQ(page->descriptionCounter()->text(), QStringLiteral("4/300"));
}

TEST_F(SiteDiagnosticsPageTest, ASentReportStaysSentUntilAnEditOrANewCheck) {
    storeText(passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5), QStringLiteral("smart"),
                           true, false)
                  .compactJson());
    open();
    // Keeps the first send in progress, so the locked state of the page can be looked at.
    sendHold.emplace();
    page->descriptionField()->setPlainText(QStringLiteral("Не открывается видео"));
    page->sendButton()->click();
    settle();
    EXPECT_TRUE(page->sending());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправляем…"));
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->descriptionField()->isEnabled());
    EXPECT_FALSE(page->hostField()->isEnabled());
    EXPECT_FALSE(page->mainButton()->isEnabled());
    // Called directly because the button is disabled. This shows that the method refuses by itself
    // and does not rely on the widgets.
    page->check();
    EXPECT_TRUE(transport->openedHosts().isEmpty()) << "no check while sending";

    sendHold->complete();
    settle();
    // Later sends finish at once again.
    sendHold.reset();
    EXPECT_FALSE(page->sending());
    EXPECT_TRUE(page->sent());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отчёт отправлен"));
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->sentLine()->isHidden());
    EXPECT_EQ(page->sentLine()->text(), QStringLiteral("Сервер подтвердил получение. Отчёт доступен в обращениях."));
    // The text stays after a send, so the user can amend it and send again.
    EXPECT_EQ(page->descriptionField()->toPlainText(), QStringLiteral("Не открывается видео"));
    EXPECT_TRUE(page->mainButton()->isEnabled());

    // A single added character makes this a different report, so the page offers to send it.
    page->descriptionField()->insertPlainText(QStringLiteral("!"));
    EXPECT_FALSE(page->sent());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправить отчёт"));
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_TRUE(page->sentLine()->isHidden());

    page->sendButton()->click();
    settle();
    ASSERT_TRUE(page->sent());
    queueCheck();
    typeAndCheck(QStringLiteral("example.com"));
    // The sent state belongs to the old record. It goes when the new check starts, not when it
    // ends, and the finished check does not bring it back.
    EXPECT_FALSE(page->sent());
    clock.advance(100ms);
    EXPECT_FALSE(page->sent());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправить отчёт"));
    EXPECT_TRUE(page->sendButton()->isEnabled());
}

TEST_F(SiteDiagnosticsPageTest, AFailedSendShowsItsSentenceAndKeepsTheDescription) {
    // A support error carries a sentence meant for the user and is shown as it is. For other
    // errors the page uses a general sentence, so "socket closed" does not appear.
    const struct {
        const char* name;
        ErrorPtr error;
        QString shown;
    } cases[] = {
        {"a support error", ErrorPtr::make(DiagnosticsException(QStringLiteral("Сервис поддержки недоступен."))),
         QStringLiteral("Сервис поддержки недоступен.")},
        {"anything else", ErrorPtr::make(StateError(QStringLiteral("socket closed"))),
         QStringLiteral("Отправка не подтверждена. Отчёт сохранён — попробуйте ещё раз.")},
    };
    storeText(passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5), QStringLiteral("smart"),
                           true, false)
                  .compactJson());
    open();
    page->descriptionField()->setPlainText(QStringLiteral("Не открывается"));
    // Both failures happen on the same open page, so the second row also shows that a retry works
    // after a failure.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        sendFailure = row.error;
        page->sendButton()->click();
        settle();
        EXPECT_EQ(page->error(), row.shown);
        EXPECT_FALSE(page->errorLine()->isHidden());
        EXPECT_FALSE(page->sending());
        EXPECT_FALSE(page->sent());
        EXPECT_TRUE(page->sendButton()->isEnabled());
        EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправить отчёт"));
        EXPECT_EQ(page->descriptionField()->toPlainText(), QStringLiteral("Не открывается"));
        EXPECT_TRUE(page->record().has_value());
    }
    // A null error makes the sender succeed again.
    sendFailure = {};
    page->sendButton()->click();
    settle();
    EXPECT_TRUE(page->sent());
    EXPECT_EQ(page->error(), std::nullopt) << "a new send clears the error line";
    EXPECT_TRUE(page->errorLine()->isHidden());
}

TEST_F(SiteDiagnosticsPageTest, CopyPutsTheFullJsonOnTheClipboardOrSaysItCouldNot) {
    const auto record = passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                                     QStringLiteral("smart"), true, false);
    storeText(record.compactJson());
    open();
    page->copyButton()->click();
    // The whole list is compared, so exactly one write took place. It holds the export form of the
    // record, not the compact form used for storage.
    EXPECT_EQ(clipboard->writes, QStringList{record.exportJson()});
    EXPECT_EQ(navigator.message(), QStringLiteral("Полный отчёт JSON скопирован."));
    EXPECT_EQ(page->error(), std::nullopt);
    // The message stays for 4 s: still there at 3999 ms and gone one millisecond later.
    clock.advance(3999ms);
    EXPECT_EQ(navigator.message(), QStringLiteral("Полный отчёт JSON скопирован."));
    clock.advance(1ms);
    EXPECT_EQ(navigator.message(), QString());

    clipboard->failWrites = true;
    page->copyButton()->click();
    // A failed copy is reported in the page's error line and not as a navigator message.
    EXPECT_EQ(page->error(), QStringLiteral("Не удалось скопировать отчёт."));
    EXPECT_EQ(page->errorLine()->text(), QStringLiteral("Не удалось скопировать отчёт."));
    EXPECT_EQ(navigator.message(), QString());
}

TEST_F(SiteDiagnosticsPageTest, ACheckThatFailsShowsTheSentenceAndNoRecord) {
    const auto earlier = passedRecord(QStringLiteral("example.com"), localTime(2026, 3, 1, 7, 5),
                                      QStringLiteral("smart"), true, false);
    storeText(earlier.compactJson());
    open();
    queueCheck();
    // The home's sampler fails when the check ends.
    failingCapture = 2;
    typeAndCheck(QStringLiteral("example.org"));
    clock.advance(100ms);
    EXPECT_FALSE(page->running());
    EXPECT_EQ(page->error(), QStringLiteral("Проверка не завершилась. Повторите её — это не подтверждение сбоя VPN."));
    EXPECT_FALSE(page->errorLine()->isHidden());
    // The earlier record does not come back on screen after the failure, so an old result cannot
    // be taken for the outcome of this check.
    EXPECT_EQ(page->record(), std::nullopt);
    EXPECT_EQ(page->notice(), std::nullopt);
    EXPECT_TRUE(page->resultsCard()->isHidden());
    EXPECT_TRUE(page->sendCard()->isHidden());
    // Nothing was written, so reopening the page would still find the earlier record.
    EXPECT_EQ(stored(), earlier) << "the stored record of the earlier check stays";
    EXPECT_EQ(page->mainButton()->text(), QStringLiteral("Проверить сайт"));
    EXPECT_TRUE(page->hostField()->isEnabled());
}

TEST_F(SiteDiagnosticsPageTest, ClosingDuringACheckStillSavesItAsStopped) {
    open();
    queueCheck({{Kind::tls, SiteStep::hang()}});
    typeAndCheck(QStringLiteral("example.com"));
    // DNS and TCP end at 30 ms, which leaves the hanging TLS stage 10 ms old when the page closes.
    clock.advance(40ms);
    close();
    // The page is already destroyed. Ending the check and saving its record must therefore work
    // without the widget, and this lets them finish.
    settle();
    const auto saved = stored();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(statuses(*saved), QStringLiteral("ok ok cancelled skipped"));
    // A leftover timer could later call into the destroyed page.
    EXPECT_EQ(clock.pendingTimers(), 0u) << "nothing of the page keeps running";

    // The new page restores what the closed one saved, down to the 10 ms of the stopped stage.
    open();
    EXPECT_EQ(page->record(), saved);
    EXPECT_EQ(page->notice(), kRestoredNotice);
    EXPECT_EQ(page->stageStatus(Kind::tls), QStringLiteral("Остановлена · 10 мс"));
    EXPECT_EQ(page->stageStatus(Kind::http), QStringLiteral("Не выполнена · 0 мс"));
}

// How many pixels of `image` are within a few steps of `color`.
int pixelsNear(const QImage& image, QColor color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Each channel may differ by up to 6 in either direction, so a channel of 100 accepts
            // 94 to 106.
            if (std::abs(pixel.red() - color.red()) <= 6 && std::abs(pixel.green() - color.green()) <= 6 &&
                std::abs(pixel.blue() - color.blue()) <= 6) {
                ++count;
            }
        }
    }
    return count;
}

TEST_F(SiteDiagnosticsPageTest, StageMarksAreGreyAndRedOnlyForAFailedStage) {
    const QColor red = theme.theme().colors.error;
    const QColor grey = theme.theme().colors.onSurfaceVariant;
    const QSize usual(780, 600);
    // Names a directory for keeping the rendered pages as PNG files for viewing. When it is unset,
    // nothing is written and the checks are the same.
    const QByteArray grabs = qgetenv("QUIL_SITE_PAGE_GRABS");
    // Shows the widget without putting it on the screen, lets the layout settle, and renders it at
    // the same size. An invalid size means the usual one.
    const auto keep = [&](QWidget& widget, const QString& name, QSize size = {}) {
        // Laid out at that size first, as a shown window would be.
        widget.setAttribute(Qt::WA_DontShowOnScreen);
        widget.resize(size.isValid() ? size : usual);
        widget.show();
        settle();
        const QImage image = test::renderWidget(widget, size.isValid() ? size : usual);
        if (!grabs.isEmpty()) {
            image.save(QString::fromLocal8Bit(grabs) + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
        return image;
    };
    // Describes the four marks as colour pairs: "red:" for red alone, ":grey" for grey alone, and
    // ":" for neither.
    const auto marks = [&]() {
        QStringList seen;
        for (const auto kind : kSiteDiagnosticStageKinds) {
            const QImage mark = page->stageMark(kind)->grab().toImage();
            // More than 20 matching pixels are required, so a few stray edge pixels do not count
            // as a colour.
            seen << QStringLiteral("%1:%2").arg(pixelsNear(mark, red) > 20 ? QStringLiteral("red") : QString(),
                                                pixelsNear(mark, grey) > 20 ? QStringLiteral("grey") : QString());
        }
        return seen.join(QLatin1Char(' '));
    };

    open();
    queueCheck({{Kind::tls, SiteStep::fail(QStringLiteral("tls_verification_or_handshake_failed"), 30ms)}});
    typeAndCheck(QStringLiteral("example.com"));
    // DNS has ended and TCP is halfway through. Finished, running and waiting stages all have a
    // grey mark.
    clock.advance(15ms);
    keep(navigator, QStringLiteral("running"));
    EXPECT_EQ(marks(), QStringLiteral(":grey :grey :grey :grey"));

    // TLS fails at 60 ms, so the check is long over at 115 ms.
    clock.advance(100ms);
    ASSERT_FALSE(page->running());
    keep(navigator, QStringLiteral("failed-stage"));
    EXPECT_EQ(page->stageStatus(Kind::tls), QStringLiteral("Не прошла · 30 мс"));
    // Only the failed stage turns red. HTTP, which was skipped because of it, stays grey.
    EXPECT_EQ(marks(), QStringLiteral(":grey :grey red: :grey"));

    page->descriptionField()->setPlainText(QStringLiteral("Сайт не открывается с утра"));
    page->sendButton()->click();
    settle();
    // The whole column, as a tall window shows it.
    keep(navigator, QStringLiteral("sent-whole"), QSize(780, 1500));
    close();

    // The failed check was saved, so the new page has to draw the same marks from the stored
    // record alone.
    open();
    keep(navigator, QStringLiteral("restored"));
    EXPECT_EQ(marks(), QStringLiteral(":grey :grey red: :grey"));

    // The error line is red as well.
    typeAndCheck(QStringLiteral("https://example.com:8443/"));
    ASSERT_TRUE(page->error().has_value());
    keep(navigator, QStringLiteral("refused"));
    EXPECT_GT(pixelsNear(page->errorLine()->grab().toImage(), red), 20);
    // Below the cards, but scrolled into view.
    EXPECT_FALSE(page->errorLine()->visibleRegion().isEmpty());
}

// The home's report sender: a problem report from the site check, through the support client.
QCoro::Task<void> reportThrough(HttpDiagnosticsBackend* backend, SiteDiagnosticRecord record, QString text) {
    // The record and text are held by value and the context lives in the coroutine frame, so they
    // last through the send. The backend is a plain pointer and has to outlive it.
    ReportContext context = test::sampleReportContext();
    context.siteDiagnostic = std::move(record);
    co_await backend->sendReport(std::move(context), std::move(text), QStringLiteral("Smart Adaptive"));
}

TEST_F(SiteDiagnosticsPageTest, ChecksALocalTlsSiteAndSendsItThroughTheRealParts) {
    const QString site = QStringLiteral("site.quilvpn-test.net");
    // The certificate is issued for the checked host name. Together with the extra CA given to the
    // transport below, this lets normal verification succeed.
    const test::TestCertificates certificates({site.toStdString()});
    test::RawTlsServer server(certificates, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Set before open(), so the page gets the real transport in place of the scripted one.
    makeEngine = [&]() {
        return SiteDiagnosticsEngine::create(
            IoSiteDiagnosticTransport::withTestRoute(
                clock, {.host = site,
                        .answer = {{.bytes = QByteArray("\x7f\x00\x00\x01", 4),
                                    .port = static_cast<quint16>(server.port())}},
                        .extraCaPem = certificates.caPem()}),
            clock, clock);
    };
    const QString service = QStringLiteral("api.quilvpn.example");
    test::TestOrigin support(test::TestOrigin::Transport::tls, {service.toStdString()});
    auto dependencies = test::supportClientDependencies(support, service, clock);
    // A fixed sample replaces reading the real device, so the report does not depend on the
    // machine.
    dependencies.deviceSnapshot = []() -> QCoro::Task<nlohmann::ordered_json> {
        co_return test::sampleDeviceSnapshot();
    };
    HttpDiagnosticsBackend backend(std::move(dependencies));
    // Captures the local backend by reference, so it may be called only while this test body is
    // running.
    reportSender = [&](SiteDiagnosticRecord record, QString text) {
        return reportThrough(&backend, std::move(record), std::move(text));
    };

    open();
    typeAndCheck(QStringLiteral("https://Site.QuilVPN-test.net/path?q=1"));
    // Real sockets need the event loop, and advancing the fake clock would not bring their data.
    ASSERT_TRUE(test::spinUntil([&]() { return !page->running(); }));
    ASSERT_TRUE(page->record().has_value());
    const SiteDiagnosticRecord record = *page->record();
    EXPECT_EQ(record.result().targetHost(), site);
    EXPECT_EQ(statuses(record), QStringLiteral("ok ok ok ok"));
    EXPECT_EQ(record.result().conclusionKind(), SiteDiagnosticConclusionKind::reachable);
    // Only the beginning is compared, which leaves the duration open.
    EXPECT_TRUE(page->stageStatus(Kind::http).startsWith(QStringLiteral("Успешно · HTTP 200 · ")));
    EXPECT_EQ(page->notice(), kSavedNotice);
    EXPECT_EQ(stored(), record);
    ASSERT_EQ(server.connections().size(), 1u);
    // The server name sent in the TLS handshake is the cleaned host, although the connection went
    // to a loopback address.
    EXPECT_EQ(server.connections()[0].serverName, site.toStdString());

    // The service confirms the report and the site check it carries.
    support.script("/support/", test::validSupportForm());
    test::ScriptedReply thanks = test::ScriptedReply::ok(
        "<!doctype html><html><head><meta name=\"quil-site-diagnostic-id\" content=\"" +
        record.result().id().toStdString() +
        "\"></head><body><div class=\"card thanks\"><p>Сообщение отправлено.</p></div></body></html>");
    thanks.contentType = "text/html; charset=utf-8";
    support.script("/support/submit", thanks);
    page->sendButton()->click();
    ASSERT_TRUE(test::spinUntil([&]() { return !page->sending(); }));
    EXPECT_EQ(page->error(), std::nullopt);
    EXPECT_TRUE(page->sent());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отчёт отправлен"));
    ASSERT_EQ(support.hits("/support/submit"), 1);
    std::string body;
    for (const auto& request : support.requests()) {
        if (request.path == "/support/submit") {
            // Undoes form encoding. Plus signs become spaces before the percent codes are decoded;
            // the other way round, a plus that was sent as %2B would turn into a space.
            body = QUrl::fromPercentEncoding(QByteArray::fromStdString(request.body).replace('+', ' ')).toStdString();
        }
    }
    // The description was left empty, so the default text naming the host follows the line with
    // the mode label.
    EXPECT_NE(body.find("description=Режим: Smart Adaptive\nПроверка сайта site.quilvpn-test.net"), std::string::npos)
        << body.substr(0, 400);
    // The report carries the record in the same compact form that is stored on the device.
    EXPECT_NE(body.find("site_diagnostic=" + record.compactJson().toStdString()), std::string::npos);
}

}  // namespace
}  // namespace quil
