/*
 * Drives the controller's start, refresh, import and removal through the HTTP sources and file
 * caches, with a local TLS server answering for both hosts and a fake clock deciding what is
 * stale. A test calls make(), fills the caches, calls start(), then scripts replies and runs an
 * operation to its end. Results are read from four places: the server's hit counts, the snapshots
 * in memory, the stored caches and the log records. Cached and served data differ in server count
 * or fetch time, which shows which of the two the controller kept. Table tests build a new
 * controller for each row but share the server, so hit counts run on from row to row.
 */
#include "app/quil/domain/quil_controller.h"

#include "app/core/events/app_log.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/http_subscription_source.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/combined_modes.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = AppLog::Record;
using test::ScriptedReply;
using test::TestOrigin;

// The two hosts have to differ, because the clients route by host name and the test server's
// certificate is issued for both.
const QString kServiceHost = QStringLiteral("api.quilvpn.example");
const QString kProviderHost = QStringLiteral("servers.example.org");
const QString kToken = QString(64, QLatin1Char('T'));
// Hits are counted by path, so the two subscriptions need different ones to be told apart on the
// shared server.
const std::string kProfilePath = "/api/app/v1/profile";
const std::string kProviderPath = "/sub";
// The sentence expected after the service answers with status 500.
const QString kServerFailed = QStringLiteral("Сервер не смог обновить подписку. Попробуйте позже.");

// Every date falls in January 2027, so a test names just the day: utc(15, 10, 0) is 10:00 on the
// 15th.
QDateTime utc(int day, int hour, int minute, int second = 0) {
    return QDateTime(QDate(2027, 1, day), QTime(hour, minute, second), QTimeZone::utc());
}

WallTime wall(const QDateTime& time) {
    return WallTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// The inverse of wall() down to the millisecond. The tests use whole seconds, so a time that goes
// through both comes back equal and can be compared exactly.
QDateTime utcOf(WallTime time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count(), QTimeZone::utc());
}

// A provider's list of `count` servers, each on a host of its own.
std::string providerBody(int count, const QString& prefix = QStringLiteral("p")) {
    QStringList links;
    for (int i = 0; i < count; ++i) {
        // The chained arg calls fill the lowest remaining marker first, so %1 takes the prefix and
        // %2 the index: "p" and 2 give host p2.example.net and the name p2.
        links << QStringLiteral("trojan://secret@%1%2.example.net:443?sni=%1%2.example.net#%1%2").arg(prefix).arg(i);
    }
    return links.join(QLatin1Char('\n')).toStdString();
}

// The sources the product uses, over the test origin, on the harness's clock (bound once the
// harness exists). The fetch time is stamped from that clock, as a real fetch is stamped from the
// real one, and a reply can be made to name another address than the one asked for.
class ServiceSource final : public SubscriptionSource {
public:
    explicit ServiceSource(HttpClientFactory clients) : m_clients(std::move(clients)) {}

    QCoro::Task<SubscriptionSnapshot> fetch(QString address, CancellationToken cancelled) override {
        // Dereferenced before the request starts, so clock must be set by then; make() sets it
        // right after building the harness.
        test::FakeClock& time = *clock;
        HttpSubscriptionSource inner(kToken, m_clients, &time);
        // A failed fetch throws out of this await, so the stamping and the address change below
        // apply to successful replies alone.
        SubscriptionSnapshot snapshot = co_await inner.fetch(address, cancelled);
        // Replaces the time set by the inner source, so a test can compare updatedAt exactly with
        // the fake time it chose.
        snapshot.updatedAt = utcOf(time.now());
        if (replyUrl) {
            snapshot.url = *replyUrl;
        }
        co_return snapshot;
    }

    // Not owned. It points into the current harness and is null until make() binds it.
    test::FakeClock* clock = nullptr;
    // Read after the reply has arrived, so a test may set it at any moment before the refresh and
    // needs no new source.
    std::optional<QString> replyUrl;

private:
    HttpClientFactory m_clients;
};

// The base part is built with its defaults and takes no part in a fetch; each call goes through an
// inner source made with the test's clients and clock.
class ProviderSource final : public HttpExternalSubscriptionSource {
public:
    explicit ProviderSource(HttpClientFactory clients) : m_clients(std::move(clients)) {}

    QCoro::Task<ExternalSubscriptionSnapshot> fetch(QString url, CancellationToken cancelled) override {
        test::FakeClock& time = *clock;
        HttpExternalSubscriptionSource inner(m_clients, &time);
        ExternalSubscriptionSnapshot snapshot = co_await inner.fetch(url, cancelled);
        snapshot.updatedAt = utcOf(time.now());
        if (replyUrl) {
            snapshot.url = *replyUrl;
        }
        co_return snapshot;
    }

    test::FakeClock* clock = nullptr;
    std::optional<QString> replyUrl;

private:
    HttpClientFactory m_clients;
};

// The harness isn't built in SetUp, because tests differ in certificate, port and access callback.
// Each one calls make() first and fills the caches before start(), since the start reads them.
class QuilControllerRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's modes are on the service's own host and port 443, where the test's
        // clients reach the test origin.
        ServiceOrigin::setCurrent({});
        AppLog::resetForTests();
        // The callback holds this fixture's pointer, so TearDown resets the log before the fixture
        // goes away.
        AppLog::attach([this](const Json& record) { records.push_back(record); });
        origin.script(kProfilePath, ScriptedReply::ok(fixtureBody()));
        // Three servers here against two in provided() by default: the size of the external list
        // tells a fetched one from the cached one.
        origin.script(kProviderPath, ScriptedReply::ok(providerBody(3)));
    }
    void TearDown() override {
        origin.release();
        // The pointer is empty if a test ended before calling make().
        if (h) {
            h->controller->dispose();
        }
        AppLog::resetForTests();
        ServiceOrigin::setCurrent({});
    }

    static std::string fixtureBody() {
        return test::fixtureText(QStringLiteral("subscriptions/service_full.txt")).toStdString();
    }

    // Each connectTo entry sends one host's port 443 to a local port. The port argument moves the
    // service host alone; the provider stays on the test origin, so a test can put a different
    // server in place of the service.
    HttpClientFactory clients(const QByteArray& caPem, int port) {
        // The body runs when a source asks for a client, not here. That matters because make()
        // creates these factories before h exists, while the options take the address of h's
        // clock.
        return [this, caPem, port]() {
            return std::make_unique<HttpClient>(HttpClientOptions{
                .connectTo = {QStringLiteral("%1:443:127.0.0.1:%2").arg(kServiceHost).arg(port),
                              QStringLiteral("%1:443:127.0.0.1:%2").arg(kProviderHost).arg(origin.port())},
                .extraCaPem = caPem,
                .clock = &h->clock,
                .scheduler = &h->clock});
        };
    }

    // The controller over the real sources and caches, its clock at 10:00 UTC.
    test::QuilControllerHarness& make(const QByteArray& serviceCa = {}, std::optional<int> port = std::nullopt,
                                      QuilController::AccessReady accessReady = {}) {
        // Rows of a table test call make() again, so the previous controller is disposed of before
        // its sources and harness are replaced.
        if (h) {
            h->controller->dispose();
        }
        // An empty certificate and a missing port both mean the test origin. The pointer is kept
        // in the fixture so that a test can still set replyUrl once the controller owns the
        // source.
        service = std::make_shared<ServiceSource>(
            clients(serviceCa.isEmpty() ? origin.caPem() : serviceCa, port.value_or(origin.port())));
        provider = std::make_shared<ProviderSource>(clients(origin.caPem(), origin.port()));
        h = std::make_unique<test::QuilControllerHarness>(
            test::QuilControllerHarness::Options{.accessReady = std::move(accessReady),
                                                 .subscriptionSource = service,
                                                 .externalSource = provider});
        // Possible just now, as the clock belongs to the harness, and needed before the first
        // fetch.
        service->clock = &h->clock;
        provider->clock = &h->clock;
        h->clock.setWallTime(wall(utc(15, 10, 0)));
        return *h;
    }

    // The fixture as the owned cache holds it.
    SubscriptionSnapshot cached(QDateTime updatedAt, int revision = kCurrentCatalogRevision,
                                const QString& url = appApiProfileUrl()) const {
        // Goes through the real parser, so mode ids match those of a fetched copy. The two
        // defaults describe a cache that is current in all but its age; tests override one of them
        // to make it stale at any hour.
        return parseSubscription(url, QString::fromStdString(fixtureBody()), revision, updatedAt);
    }
    ExternalSubscriptionSnapshot provided(QDateTime updatedAt, int count = 2) const {
        // The prefix "old" gives the cached servers hosts unlike the "p" ones the origin serves,
        // so the two lists don't share an entry.
        return parseExternalSubscription(QStringLiteral("https://%1/sub").arg(kProviderHost),
                                         QString::fromStdString(providerBody(count, QStringLiteral("old"))), updatedAt);
    }

    void start() { test::waitReady(h->controller->initialize()); }
    // True asks for a fetch only if the cache is stale, as an automatic refresh does; false stands
    // for the user's own request. The call returns once the task has ended.
    void refresh(bool onlyIfStale) { test::waitReady(test::startTask(h->controller->refresh(onlyIfStale))); }
    bool refreshAll(QuilController::AfterStep afterStep = {}) {
        return test::waitReady(test::startTask(h->controller->refreshAll(std::move(afterStep))));
    }
    bool import(const QString& link) {
        return test::waitReady(test::startTask(h->controller->importExternalSubscription(link)));
    }
    bool remove() { return test::waitReady(test::startTask(h->controller->removeExternalSubscription())); }

    // Turns a missing message into an empty string, so one comparison covers success and failure
    // rows alike.
    QString error() const { return h->controller->error().value_or(QString()); }
    // Needs an owned snapshot, which is dereferenced without a check.
    QStringList ownedModeIds() const {
        QStringList ids;
        for (const auto& mode : h->controller->ownedSnapshot()->modes) {
            ids << mode.id();
        }
        return ids;
    }
    // Raw bytes, so a comparison notices any change to the stored content. A missing file gives an
    // empty array.
    QByteArray ownedCacheFile() const {
        QFile file(h->store->folder() + QStringLiteral("/subscription.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Records pile up for the whole test, so a table test that counts them has to clear them
    // between rows.
    std::vector<Json> eventsOf(const char* event) const {
        std::vector<Json> out;
        for (const auto& record : records) {
            if (record["event"] == event) {
                out.push_back(record);
            }
        }
        return out;
    }

    // One certificate covers both names, which lets a single server answer for the service and the
    // provider.
    TestOrigin origin{TestOrigin::Transport::tls, {kServiceHost.toStdString(), kProviderHost.toStdString()}};
    std::unique_ptr<test::QuilControllerHarness> h;
    std::shared_ptr<ServiceSource> service;
    std::shared_ptr<ProviderSource> provider;
    std::vector<Json> records;
};

// What is cached decides whether the start fetches: a catalogue of the former revision and a
// snapshot of another account's address at once, a current one only from 00:30 UTC after the
// day it was fetched.
TEST_F(QuilControllerRefreshTest, StartFetchesOnlyWhatIsStale) {
    // The rows fit one rule: a snapshot is stale once a 00:30 UTC has passed between its fetch and
    // now. One fetched at 00:10 on the 15th still holds at 00:29:59 and is stale a second later,
    // while one fetched at 00:40 lasts to the end of that day.
    const struct {
        const char* name;
        std::optional<SubscriptionSnapshot> cache;
        QDateTime now;
        bool fetches;
    } cases[] = {
        {"nothing cached", std::nullopt, utc(15, 10, 0), true},
        {"former catalogue revision", cached(utc(15, 9, 0), 1), utc(15, 10, 0), true},
        {"another address", cached(utc(15, 9, 0), 2, accessApiProfileUrl()), utc(15, 10, 0), true},
        {"fetched today", cached(utc(15, 0, 40)), utc(15, 23, 59), false},
        {"fetched before 00:30, just before", cached(utc(15, 0, 10)), utc(15, 0, 29, 59), false},
        {"fetched before 00:30, at 00:30", cached(utc(15, 0, 10)), utc(15, 0, 30), true},
        {"fetched yesterday, at 00:30", cached(utc(14, 23, 0)), utc(15, 0, 30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The origin outlives the rows, so the count is taken as a difference.
        const int before = origin.hits(kProfilePath);
        make();
        // Comes after make(), which sets the clock to 10:00.
        h->clock.setWallTime(wall(c.now));
        if (c.cache) {
            // Saved without a selected id, so the selection checked below is the controller's own
            // choice.
            h->store->saveNow(*c.cache, std::nullopt);
        }
        start();
        EXPECT_EQ(origin.hits(kProfilePath) - before, c.fetches ? 1 : 0);
        ASSERT_TRUE(h->controller->ownedSnapshot());
        EXPECT_EQ(h->controller->ownedSnapshot()->url, appApiProfileUrl());
        EXPECT_EQ(h->controller->ownedSnapshot()->catalogRevision, kCurrentCatalogRevision);
        // The fake clock stands still during the start, so a fetched snapshot carries exactly the
        // row's time and an untouched one keeps its cached time.
        EXPECT_EQ(h->controller->ownedSnapshot()->updatedAt, c.fetches ? c.now : c.cache->updatedAt);
        // Memory and disk have to agree whether or not a fetch took place.
        EXPECT_EQ(h->store->loadNow()->snapshot.updatedAt, h->controller->ownedSnapshot()->updatedAt);
        EXPECT_EQ(h->controller->selectedId(), h->transportMode().id()) << "the recommended Smart mode";
        EXPECT_TRUE(h->controller->initialized());
        EXPECT_EQ(error(), QString());
    }
}

// After a failed fetch at 10:00 the stale-only refreshes wait until 10:30 on the monotonic clock,
// whatever the wall clock says; the user's own refresh fetches at once; a good fetch lifts the
// pause and a cancelled one leaves it.
TEST_F(QuilControllerRefreshTest, AFailedFetchPausesStaleOnlyRefreshes) {
    make();
    // Revision 1 is stale at any hour, so until a good reply replaces it nothing but the pause can
    // hold back a stale-only refresh.
    h->store->saveNow(cached(utc(15, 9, 0), 1), std::nullopt);
    origin.script(kProfilePath, ScriptedReply::withStatus(500));
    start();
    ASSERT_EQ(origin.hits(kProfilePath), 1);
    EXPECT_EQ(error(), kServerFailed) << "the failed start shows the source's sentence";
    EXPECT_EQ(h->controller->ownedSnapshot()->catalogRevision, 1) << "the cached modes stay";

    // Advancing moves the monotonic clock, which setWallTime leaves alone. The first pause runs
    // from minute 0 to minute 30, and this is minute 20.
    h->clock.advance(20min);
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 1) << "10:20, still paused";
    h->clock.setWallTime(wall(utc(16, 12, 0)));
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 1) << "a wall clock moved on doesn't end the pause";
    h->clock.setWallTime(wall(utc(15, 10, 20)));
    // Skips the pause but fails again, so a new pause runs from minute 20 to minute 50.
    refresh(false);
    EXPECT_EQ(origin.hits(kProfilePath), 2) << "the user's refresh at 10:20 fetches";
    // Minute 30: the first pause would be over by now, so a missing fetch shows that the second
    // one replaced it.
    h->clock.advance(10min);
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 2) << "10:30: the user's failed refresh began a new pause";
    h->clock.setWallTime(wall(utc(15, 8, 0)));
    // Reaches minute 50 and one second, just past the second pause, while the wall clock reads
    // about 08:20. This fetch fails too and starts a third pause, to about minute 80.
    h->clock.advance(20min + 1s);
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 3) << "30 min after it, with the wall clock set back";

    origin.script(kProfilePath, ScriptedReply::ok(fixtureBody()));
    h->clock.setWallTime(wall(utc(15, 11, 0)));
    // Minute 50 still, inside the third pause; the user's request goes through and this time
    // succeeds.
    refresh(false);
    ASSERT_EQ(origin.hits(kProfilePath), 4);
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(h->controller->ownedSnapshot()->catalogRevision, kCurrentCatalogRevision);
    // Makes the snapshot fetched at 11:00 on the 15th stale, so that the refresh below has a
    // reason to fetch.
    h->clock.setWallTime(wall(utc(16, 0, 30)));
    // Minute 51, well before the third pause would have ended. A fetch here can be explained only
    // by the success having lifted it.
    h->clock.advance(1min);
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 5) << "the good fetch lifted the pause of the failed one";
}

TEST_F(QuilControllerRefreshTest, TheExternalSubscriptionIsRefreshedWhenTheOwnedFetchFails) {
    make();
    // Fetched at 09:00 and current, so the start at 10:00 sends nothing and the single hits
    // counted below belong to the refresh.
    h->store->saveNow(cached(utc(15, 9, 0)), h->transportMode().id());
    h->externalStore->save(provided(utc(15, 9, 0)), h->transportMode().id());
    start();
    ASSERT_EQ(h->controller->externalSnapshot()->modes.size(), 2u);
    origin.script(kProfilePath, ScriptedReply::withStatus(500));

    refresh(false);
    EXPECT_EQ(origin.hits(kProfilePath), 1);
    EXPECT_EQ(origin.hits(kProviderPath), 1);
    EXPECT_EQ(error(), kServerFailed) << "the owned failure is shown";
    // Two cached servers became the three served ones, although the owned side failed in the same
    // refresh.
    EXPECT_EQ(h->controller->externalSnapshot()->modes.size(), 3u);
    const auto stored = h->externalStore->load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->snapshot.modes.size(), 3u);
    // Saving the new external list must not lose the selection stored with it.
    EXPECT_EQ(stored->selectedId, h->transportMode().id());
    EXPECT_EQ(h->store->loadNow()->snapshot.updatedAt, utc(15, 9, 0)) << "the owned cache stays as it was";
}

// The fixture with a catalogue of `count` servers of its own in place of the fixture's.
std::string serviceBodyWithCatalogue(int count) {
    QStringList links;
    for (int i = 0; i < count; ++i) {
        links << QStringLiteral("trojan://secret@c%1.example.net:443?sni=c%1.example.net#C%1").arg(i);
    }
    // The catalogue travels as one line: the marker, then the Base64 of a compact JSON array of
    // links.
    const QString line = QStringLiteral("#quil-external-catalog-v1: ") +
                         QString::fromLatin1(
                             QJsonDocument(QJsonArray::fromStringList(links)).toJson(QJsonDocument::Compact).toBase64());
    QStringList lines = test::fixtureText(QStringLiteral("subscriptions/service_full.txt")).split(QLatin1Char('\n'));
    for (auto& text : lines) {
        // Just the marked line is swapped, so the service's own modes stay as in the fixture and
        // only the catalogue's length changes.
        if (text.startsWith(QStringLiteral("#quil-external-catalog-v1:"))) {
            text = line;
        }
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

// A reply for another address, or one that makes the combined list too long, is refused before
// anything of it is stored; the other side is refreshed all the same.
TEST_F(QuilControllerRefreshTest, RefusedRepliesStoreNothingOfThem) {
    const QString otherProvider = QStringLiteral("https://other.example.org/sub");
    // Each row pairs what is cached with what is served and says which side may be stored. Rows
    // three and four reach the same 549 from opposite directions: a longer catalogue meets 500
    // imported servers, or 500 imported servers meet a catalogue of 45. In each, the side that
    // grew is the one refused.
    const struct {
        const char* name;
        std::string cachedBody;
        std::string servedBody;
        // With 0 no external subscription exists, so the provider's reply in that row goes unused.
        int importedServers;  // cached; 0 for none
        int servedServers;
        std::optional<QString> serviceReplyUrl;
        std::optional<QString> providerReplyUrl;
        QString message;
        bool ownedStored;
        bool externalStored;
    } cases[] = {
        {"owned reply of another address", fixtureBody(), fixtureBody(), 0, 3, accessApiProfileUrl(), std::nullopt,
         QuilController::kReplyUnverified, false, false},
        {"external reply of another address", fixtureBody(), fixtureBody(), 2, 3, std::nullopt, otherProvider,
         QuilController::kExternalUnverified, true, false},
        // 4 modes and 45 catalogue servers with 500 imported ones: 549.
        {"owned catalogue too long with the imported servers", fixtureBody(), serviceBodyWithCatalogue(45), 500, 500, std::nullopt,
         std::nullopt, kTooManyModes, false, true},
        {"imported servers too many with the owned catalogue", serviceBodyWithCatalogue(45),
         serviceBodyWithCatalogue(45), 2, 500, std::nullopt,
         std::nullopt, kTooManyModes, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Stamped 09:00, so the start doesn't fetch and the replies scripted by the previous row
        // do no harm.
        h->store->saveNow(parseSubscription(appApiProfileUrl(), QString::fromStdString(c.cachedBody),
                                            kCurrentCatalogRevision, utc(15, 9, 0)),
                          h->transportMode().id());
        if (c.importedServers > 0) {
            h->externalStore->save(provided(utc(15, 9, 0), c.importedServers), h->transportMode().id());
        }
        start();
        ASSERT_EQ(error(), QString());
        // Taken after the start, so a write made by the start itself isn't counted as one made by
        // the refresh.
        const QByteArray ownedBefore = ownedCacheFile();
        const auto externalBefore = h->externalStore->load();
        origin.script(kProfilePath, ScriptedReply::ok(c.servedBody));
        origin.script(kProviderPath, ScriptedReply::ok(providerBody(c.servedServers)));
        // Set late on purpose: the change of address should affect this refresh and nothing
        // earlier.
        service->replyUrl = c.serviceReplyUrl;
        provider->replyUrl = c.providerReplyUrl;

        refresh(false);
        EXPECT_EQ(error(), c.message);
        // Works even where the served body equals the cached one, because a stored reply brings a
        // new fetch time, 10:00 in place of 09:00.
        EXPECT_EQ(ownedCacheFile() != ownedBefore, c.ownedStored);
        EXPECT_EQ(h->controller->ownedSnapshot()->updatedAt, c.ownedStored ? utc(15, 10, 0) : utc(15, 9, 0));
        if (c.importedServers > 0) {
            EXPECT_EQ(h->externalStore->load()->snapshot.updatedAt, c.externalStored ? utc(15, 10, 0) : utc(15, 9, 0));
            EXPECT_EQ(h->controller->externalSnapshot()->updatedAt,
                      c.externalStored ? utc(15, 10, 0) : utc(15, 9, 0));
        } else {
            // A refresh must not create an external subscription where none was imported.
            EXPECT_FALSE(h->externalStore->load());
        }
        EXPECT_EQ(h->controller->selectedId(), h->transportMode().id());
    }
}

// A silent service: the fetch stalls until the user cancels.
class QuilControllerStalledRefreshTest : public QuilControllerRefreshTest {
protected:
    // Declared before the server, which is constructed from it; members are initialized in the
    // order they are declared.
    test::TestCertificates certificates{{kServiceHost.toStdString()}};
    test::RawTlsServer silent{certificates, std::string(), test::RawTlsServer::Behaviour::holdReply};
};

TEST_F(QuilControllerStalledRefreshTest, CancellingEndsTheRefreshQuietlyAndClosesTheRequest) {
    // Sends the service host to the silent server and trusts its certificate, while the provider
    // stays on the test origin.
    make(certificates.caPem(), silent.port());
    h->store->saveNow(cached(utc(15, 9, 0)), h->transportMode().id());
    // The cache is current, so the start completes without touching the silent server, where a
    // fetch would hang.
    start();
    const QStringList modesBefore = ownedModeIds();
    const QByteArray cacheBefore = ownedCacheFile();
    int notified = 0;
    // The callback refers to the counter above; being declared later, the listener handle is
    // destroyed first.
    auto listening = h->controller->addListener([&notified] { ++notified; });

    auto refreshing = test::startTask(h->controller->refreshAll());
    // Waits until the server has read the request, so the cancellation hits one in flight and not
    // one still to be sent.
    ASSERT_TRUE(test::spinUntil([&] { return silent.hasReceived(1); }));
    EXPECT_TRUE(h->controller->refreshingModes());
    EXPECT_TRUE(h->controller->busy());
    // Counted just before cancelling, so the check below sees notifications caused by the
    // cancellation and not those of the start of the refresh.
    const int before = notified;
    h->controller->cancelModeRefresh();
    // The flag drops as soon as the call returns, before the refresh task itself has been waited
    // for.
    EXPECT_FALSE(h->controller->refreshingModes());
    EXPECT_GT(notified, before);

    EXPECT_FALSE(test::waitReady(refreshing)) << "a cancelled full refresh answers false";
    // The server notices the closed connection a little later than the client closes it, hence the
    // wait.
    EXPECT_TRUE(test::spinUntil([&] { return silent.connections().front().clientClosed; }))
        << "the request in flight was closed";
    EXPECT_EQ(error(), QString()) << "no message";
    EXPECT_FALSE(h->controller->busy());
    EXPECT_EQ(ownedModeIds(), modesBefore);
    EXPECT_EQ(h->controller->selectedId(), h->transportMode().id());
    EXPECT_EQ(ownedCacheFile(), cacheBefore);
    // A cancellation by the user isn't logged as a failed operation.
    EXPECT_TRUE(eventsOf("operationFailed").empty());

    // No pause was set: once stale, the next stale-only refresh fetches at once. Disposing of the
    // controller cancels that one.
    h->clock.setWallTime(wall(utc(16, 0, 30)));
    auto stale = test::startTask(h->controller->refresh(true));
    // The second connection proves that the request went out. The monotonic clock hasn't moved
    // since the cancellation, so a pause would have blocked it.
    ASSERT_TRUE(test::spinUntil([&] { return silent.connections().size() == 2; }));
    // The task must still finish after this, and TearDown calls dispose again, so a repeated call
    // has to be harmless.
    h->controller->dispose();
    test::waitReady(stale);
    EXPECT_EQ(ownedModeIds(), modesBefore);
}

// A full refresh takes the tunnel down first; only a confirmed disconnect lets it fetch, and the
// failures of its steps are collected into one message.
TEST_F(QuilControllerRefreshTest, FullRefreshDisconnectsFirstAndJoinsItsFailures) {
    // The co_return after the throw can't be reached but makes the lambda a coroutine. The error
    // then arrives when the task is awaited, as in a real step, and not at the call.
    const auto failingStep = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("no update feed"));
        co_return;
    };
    const auto goodStep = []() -> QCoro::Task<void> { co_return; };
    // The messages show how failures are joined: each failed step adds its own sentence, and the
    // request to repeat comes once at the end. An unconfirmed disconnect has a message of its own,
    // since no step was run.
    const struct {
        const char* name;
        bool connected;
        bool disconnectFails;
        bool fetchFails;
        // The "connected" row leaves this empty, which has to count as nothing to do and not as a
        // failure.
        QuilController::AfterStep afterStep;
        int fetches;
        bool answer;
        QString message;
        TunnelState state;
        std::size_t stepFailures;  // recorded beside the gate's own record
    } cases[] = {
        {"disconnected", false, false, false, goodStep, 1, true, QString(), TunnelState::disconnected, 0},
        {"connected", true, false, false, {}, 1, true, QString(), TunnelState::disconnected, 0},
        {"disconnect unconfirmed", true, true, false, goodStep, 0, false, QuilController::kRefreshNotStarted,
         TunnelState::connected, 0},
        {"subscriptions failed", false, false, true, goodStep, 1, false,
         QStringLiteral("Не удалось обновить режимы. Сохранён предыдущий список. Повторите обновление."),
         TunnelState::disconnected, 1},
        {"update check failed", false, false, false, failingStep, 1, false,
         QStringLiteral("Не удалось проверить новую версию приложения. Повторите обновление."),
         TunnelState::disconnected, 1},
        {"both failed", true, false, true, failingStep, 1, false,
         QStringLiteral("Не удалось обновить режимы. Сохранён предыдущий список. Не удалось проверить новую версию "
                        "приложения. Повторите обновление."),
         TunnelState::disconnected, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records outlive the rows, and the count at the end of the loop is absolute.
        records.clear();
        make();
        h->store->saveNow(cached(utc(15, 9, 0)), h->transportMode().id());
        start();
        const int before = origin.hits(kProfilePath);
        if (c.connected) {
            // Reports the tunnel as up directly, without going through a connect call.
            h->controller->coreState(TunnelState::connected);
        }
        if (c.disconnectFails) {
            // The one disconnect of this row fails, so the state must stay connected and nothing
            // may be fetched.
            h->gateway->disconnectScript.enqueueError(StateError(QStringLiteral("helper gone")));
        }
        origin.script(kProfilePath, c.fetchFails ? ScriptedReply::withStatus(500) : ScriptedReply::ok(fixtureBody()));

        EXPECT_EQ(refreshAll(c.afterStep), c.answer);
        // A tunnel that is already down gets no disconnect request.
        EXPECT_EQ(h->gateway->disconnectScript.callCount(), c.connected ? 1u : 0u);
        EXPECT_EQ(origin.hits(kProfilePath) - before, c.fetches);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(h->controller->state(), c.state);
        // A refresh that answers false adds one record of its own to those of its steps: two for
        // "both failed" make 3, and the unconfirmed disconnect leaves just 1.
        EXPECT_EQ(eventsOf("operationFailed").size(), c.stepFailures + (c.answer ? 0 : 1));
    }
}

TEST_F(QuilControllerRefreshTest, ImportKeepsTheEarlierSubscriptionOnAnyFailure) {
    const QString link = QStringLiteral("https://%1/sub").arg(kProviderHost);
    // An empty message marks the successful row; the import's answer and the expected server count
    // both follow from it.
    const struct {
        const char* name;
        QString link;
        std::optional<QString> replyUrl;
        bool preparingFails;
        QString message;
    } cases[] = {
        {"imported", link, std::nullopt, false, QString()},
        {"not an HTTPS link", QStringLiteral("http://%1/sub").arg(kProviderHost), std::nullopt, false,
         QStringLiteral("Введите HTTPS-ссылку на внешнюю подписку.")},
        {"reply of another address", link, QStringLiteral("https://other.example.org/sub"), false,
         QuilController::kExternalUnverified},
        {"preparing the servers failed", link, std::nullopt, true, QuilController::kExternalFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        h->store->saveNow(cached(utc(15, 9, 0)), h->transportMode().id());
        h->externalStore->save(provided(utc(15, 9, 0)), h->transportMode().id());
        start();
        // Each row has a provider source of its own from make(), so an address set here doesn't
        // leak into the next row.
        provider->replyUrl = c.replyUrl;
        if (c.preparingFails) {
            // Here the fetch succeeds and the step after it fails. The old list must survive, so
            // storing has to wait until the servers are prepared.
            h->controller->setPrepareModes([](std::vector<VpnMode>) -> QCoro::Task<void> {
                throw StateError(QStringLiteral("no configuration"));
                co_return;
            });
        }

        EXPECT_EQ(import(c.link), c.message.isEmpty());
        EXPECT_EQ(error(), c.message);
        // Three servers are served and two were cached, so the size alone says whether the import
        // replaced the list.
        const std::size_t expected = c.message.isEmpty() ? 3 : 2;
        EXPECT_EQ(h->controller->externalSnapshot()->modes.size(), expected);
        // Checked on disk as well, since a failed import could leave memory right and still
        // overwrite the cache.
        EXPECT_EQ(h->externalStore->load()->snapshot.modes.size(), expected);
        EXPECT_EQ(h->controller->selectedId(), h->transportMode().id());
    }
}

// Removing the imported subscription keeps a selection that is still listed, a catalogue server
// of the service included, and moves one of the removed servers to the recommended owned mode.
TEST_F(QuilControllerRefreshTest, RemovalMovesOnlyASelectionThatLeavesTheList) {
    const auto snapshot = cached(utc(15, 9, 0));
    // The table below calls front() on this list, which is undefined on an empty one, so the test
    // has to stop here.
    ASSERT_FALSE(snapshot.externalModes.empty());
    const auto imported = provided(utc(15, 9, 0));
    const struct {
        const char* name;
        QString selected;
        // Empty stands for the recommended owned mode, whose id comes from the harness and isn't
        // available while the table is being built.
        QString after;
    } cases[] = {
        {"an imported server", imported.modes.front().id(), QString()},
        {"a catalogue server", snapshot.externalModes.front().id(), snapshot.externalModes.front().id()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const QString after = c.after.isEmpty() ? h->transportMode().id() : c.after;
        h->store->saveNow(snapshot, c.selected);
        // Both caches name the same selection, as they would after ordinary use.
        h->externalStore->save(imported, c.selected);
        start();
        // Makes sure the stored id was taken up; otherwise the check after the removal would prove
        // nothing.
        ASSERT_EQ(h->controller->selectedId(), c.selected);

        EXPECT_TRUE(remove());
        EXPECT_EQ(error(), QString());
        EXPECT_FALSE(h->controller->externalSnapshot());
        EXPECT_FALSE(h->externalStore->load());
        EXPECT_EQ(h->controller->selectedId(), after);
        // The new selection must reach the owned cache too, or the next start would look for a
        // server that is gone.
        EXPECT_EQ(h->store->loadNow()->selectedId, after);
        EXPECT_FALSE(remove()) << "nothing left to remove";
    }
}

// A new user has no access yet: the start loads what is stored and fetches nothing, and not
// having access is no failure (no message, no failed operation). Nor does it pause the refresh
// that follows once access is there.
TEST_F(QuilControllerRefreshTest, WithoutUsableAccessTheStartFetchesNothingAndFailsNothing) {
    // Shared with the callback, so changing the value later changes what the controller is told
    // without building a new one.
    auto usable = std::make_shared<bool>(false);
    make({}, std::nullopt, [usable]() -> std::optional<bool> { return *usable; });
    // Revision 1 would be fetched at once by a start with access, so lack of access is the one
    // reason for no hit.
    h->store->saveNow(cached(utc(15, 9, 0), 1), std::nullopt);
    start();
    EXPECT_TRUE(h->controller->initialized());
    EXPECT_EQ(origin.hits(kProfilePath), 0);
    EXPECT_EQ(error(), QString());
    EXPECT_TRUE(eventsOf("operationFailed").empty());
    // The start still counts as a completed operation.
    EXPECT_EQ(eventsOf("operationComplete").size(), 1u);
    ASSERT_TRUE(h->controller->ownedSnapshot()) << "the cached modes are listed";
    EXPECT_EQ(h->controller->ownedSnapshot()->catalogRevision, 1);

    *usable = true;
    // Runs at the same monotonic time as the start, so a pause set there would have stopped this
    // stale-only refresh.
    refresh(true);
    EXPECT_EQ(origin.hits(kProfilePath), 1);
    EXPECT_EQ(h->controller->ownedSnapshot()->catalogRevision, kCurrentCatalogRevision);
    EXPECT_EQ(error(), QString());
}

// Refreshes run only once started and never beside another operation; they are dropped, not
// queued.
TEST_F(QuilControllerRefreshTest, RefreshesWaitForTheStartAndAreDroppedWhileBusy) {
    make();
    h->store->saveNow(cached(utc(15, 9, 0), 1), h->transportMode().id());
    // Before initialize() these calls return without a request, and those with an answer give
    // false.
    refresh(false);
    EXPECT_FALSE(refreshAll());
    EXPECT_FALSE(import(QStringLiteral("https://%1/sub").arg(kProviderHost)));
    EXPECT_EQ(origin.hits(kProfilePath), 0) << "nothing before the start";
    EXPECT_EQ(origin.hits(kProviderPath), 0);

    // A failed start keeps the revision 1 cache, so there is still something to fetch when the
    // refreshes below are refused.
    origin.script(kProfilePath, ScriptedReply::withStatus(500));
    start();
    ASSERT_EQ(origin.hits(kProfilePath), 1);
    // Keeps the connect call pending, which holds the controller busy for as long as the test
    // needs.
    h->gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(h->controller->toggle());
    // Lets the toggle run on as far as the held connect call before busy() is checked.
    test::FakeClock::drain();
    ASSERT_TRUE(h->controller->busy());
    refresh(false);
    EXPECT_FALSE(refreshAll());
    EXPECT_FALSE(h->controller->refreshingModes());
    h->gateway->connectScript.releaseNext(Unit{});
    test::waitReady(connecting);
    h->controller->coreState(TunnelState::connected);
    // Checked after the connection has completed, when a queued refresh would have had its chance
    // to run.
    EXPECT_EQ(origin.hits(kProfilePath), 1) << "dropped, and not run later";
}

TEST_F(QuilControllerRefreshTest, ACorruptOwnedCacheIsRecordedAndStartsWithout) {
    make();
    // Nothing has been saved yet, so the folder may not exist and the file couldn't be opened.
    QDir().mkpath(h->store->folder());
    QFile file(h->store->folder() + QStringLiteral("/subscription.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Broken in two ways: the closing brace is missing, and snapshot is a number where an object
    // belongs.
    file.write("{\"version\": 1, \"snapshot\": 3");
    file.close();
    // With the fetch failing as well, nothing can hide that the cache was dropped.
    origin.script(kProfilePath, ScriptedReply::withStatus(500));

    // Both calls come before the first has finished. A second start running beside it would read
    // the cache and restore the tunnel twice.
    auto first = h->controller->initialize();
    auto second = h->controller->initialize();
    EXPECT_EQ(first.state(), second.state()) << "one start, shared";
    test::waitReady(first);
    EXPECT_EQ(eventsOf("cacheRecovered").size(), 1u);
    EXPECT_EQ(h->gateway->restoreScript.callCount(), 1u);
    EXPECT_EQ(origin.hits(kProfilePath), 1);
    EXPECT_TRUE(h->controller->initialized());
    EXPECT_FALSE(h->controller->ownedSnapshot());
    // With no modes there is nothing to select, so the id stays empty.
    EXPECT_FALSE(h->controller->selectedId());
    EXPECT_EQ(error(), kServerFailed);
    // A call after the start has finished must not run it again either: the restore count stays at
    // 1.
    test::waitReady(h->controller->initialize());
    EXPECT_EQ(h->gateway->restoreScript.callCount(), 1u);
}

// Stored choices are read at start; anything unreadable or unusable falls back to its default.
TEST_F(QuilControllerRefreshTest, StartReadsTheStoredChoicesWithTheirFallbacks) {
    using Values = QMap<QString, PreferenceValue>;
    const QString transportKey = PlatformQuilPreferences::kManualTransportKey;
    const QString automaticKey = PlatformQuilPreferences::kAutomaticTransportSelectionKey;
    const QString technicalKey = PlatformQuilPreferences::kShowTechnicalModesKey;
    // The last row stores a value of the wrong type under each key. None is converted: the number
    // 1 doesn't turn technical modes on, and the text "no" doesn't turn automatic selection off.
    const struct {
        const char* name;
        Values values;
        QString transport;
        bool automatic;
        bool technical;
    } cases[] = {
        {"nothing stored", {}, QStringLiteral("vless-ws"), true, false},
        {"stored",
         {{transportKey, QStringLiteral("ss2022")}, {automaticKey, false}, {technicalKey, true}},
         QStringLiteral("ss2022"), false, true},
        {"a transport this device can't connect", {{transportKey, QStringLiteral("amneziawg")}},
         QStringLiteral("vless-ws"), true, false},
        {"values of another kind",
         {{transportKey, qint64(2)}, {automaticKey, QStringLiteral("no")}, {technicalKey, qint64(1)}},
         QStringLiteral("vless-ws"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        for (auto it = c.values.begin(); it != c.values.end(); ++it) {
            // Written before start(), which is when the choices are read.
            test::settle(h->preferences->set(it.key(), it.value()));
        }
        h->store->saveNow(cached(utc(15, 9, 0)), h->transportMode().id());
        start();
        EXPECT_EQ(h->controller->manualTransport(), c.transport);
        EXPECT_EQ(h->controller->automaticTransportSelection(), c.automatic);
        EXPECT_EQ(h->controller->showTechnicalModes(), c.technical);
        // Falling back to a default is silent: no row shows a message.
        EXPECT_EQ(error(), QString());
    }
}

}  // namespace
}  // namespace quil
