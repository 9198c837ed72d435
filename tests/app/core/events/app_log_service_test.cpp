/*
 * Drives AppLogService with a fake clock, a fake lifecycle and a scripted uploader, so that
 * minutes of waiting pass at once. Events enter through the static AppLog, the service stores them
 * in a real journal in a temporary folder, and its timers hand batches to the uploader. The tests
 * then compare upload times, batch sizes and what is left in the journal. AppLog is shared by the
 * whole process, so the fixture resets it around each test.
 */
#include "app/core/events/app_log_service.h"

#include "app/core/async/spawn.h"
#include "app/core/events/app_log.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An upload end the test scripts: acknowledge all, some or none of a batch, or fail.
class FakeUploader : public EventUploader {
public:
    enum class Reply { all, firstHalf, none, fail };
    // The service takes ownership of the uploader, so the script and the call log live here, where
    // the test can still reach them, even after dispose.
    struct Shared {
        Reply reply = Reply::all;
        std::vector<std::size_t> batchSizes;
        std::vector<MonoTime> at;
        bool disposed = false;
    };
    FakeUploader(std::shared_ptr<Shared> shared, test::FakeClock& clock) : m_shared(std::move(shared)), m_clock(clock) {}

    QCoro::Task<QSet<QString>> uploadAppEvents(std::vector<Json> records) override {
        // Logged before the reply is chosen, so failed attempts count and their times can be used
        // to measure the back-off.
        m_shared->batchSizes.push_back(records.size());
        m_shared->at.push_back(m_clock.monotonicNow());
        if (m_shared->reply == Reply::fail) {
            // This is a coroutine, so the exception reaches the service when it awaits the task,
            // not at the call.
            throw SocketException(QStringLiteral("unreachable"), 101);
        }
        QSet<QString> ids;
        // firstHalf rounds down, so 10 records give 5 ids; none returns an empty set without
        // throwing.
        const std::size_t count = m_shared->reply == Reply::all ? records.size()
                                  : m_shared->reply == Reply::firstHalf ? records.size() / 2
                                                                          : 0;
        for (std::size_t i = 0; i < count; ++i) {
            ids.insert(QString::fromStdString(records[i]["id"].get<std::string>()));
        }
        co_return ids;
    }
    void dispose() override { m_shared->disposed = true; }

private:
    std::shared_ptr<Shared> m_shared;
    test::FakeClock& m_clock;
};

class AppLogServiceTest : public ::testing::Test {
protected:
    void SetUp() override { AppLog::resetForTests(); }
    // Disposes the service before the reset, so it is no longer attached to AppLog when the state
    // is cleared.
    void TearDown() override {
        if (service) {
            service->dispose();
        }
        AppLog::resetForTests();
    }

    void startService(bool attachEarly = true) {
        journal = std::make_shared<AppLogJournal>(dir.path() + QStringLiteral("/events"));
        service = AppLogService::create(
            journal, {clock, clock, lifecycle, []() -> QCoro::Task<QString> { co_return QStringLiteral("2.0.0+9"); },
                      std::make_unique<FakeUploader>(uploads, clock)});
        if (attachEarly) {
            service->start();
        }
    }
    // Gives unsent records only, and at most one batch of 40; tests that expect more read the file
    // instead.
    std::vector<Json> stored() { return test::runTask(journal->pending()); }
    Duration sinceStart(MonoTime t) { return std::chrono::duration_cast<Duration>(t - start); }

    QTemporaryDir dir;
    test::FakeClock clock;
    // Initialised from clock, so it must be declared after it.
    MonoTime start = clock.monotonicNow();
    test::FakeAppLifecycle lifecycle;
    std::shared_ptr<FakeUploader::Shared> uploads = std::make_shared<FakeUploader::Shared>();
    std::shared_ptr<AppLogJournal> journal;
    // Declared last so that the fixture lets go of it before the clock and lifecycle it was given
    // are destroyed.
    std::shared_ptr<AppLogService> service;
};

TEST_F(AppLogServiceTest, UploadsTenSecondsAfterAnEventThenEveryTwoMinutes) {
    startService();
    clock.advance(9s);
    EXPECT_TRUE(uploads->batchSizes.empty());
    clock.advance(1s);
    ASSERT_EQ(uploads->batchSizes.size(), 1u) << "the appStart record went 10 s after it was made";
    EXPECT_TRUE(stored().empty());
    // Made at 10 s, so its upload would fall due at 20 s, only 10 s after the last success. It is
    // held back, and the periodic flush at 120 s takes it.
    AppLog::record(AppEvent::operationStart, {.action = QStringLiteral("toggle")});
    clock.advance(10s);
    EXPECT_EQ(uploads->batchSizes.size(), 1u) << "at least 30 s between uploads after a success";
    clock.advance(100s);
    ASSERT_EQ(uploads->batchSizes.size(), 2u) << "the periodic flush at 120 s";
    EXPECT_EQ(sinceStart(uploads->at[1]), 120s);
}

TEST_F(AppLogServiceTest, FailuresBackOffDoublingToNineHundredSixtySeconds) {
    uploads->reply = FakeUploader::Reply::fail;
    startService();
    clock.advance(10s);  // first failure: wait 60 s
    std::vector<Duration> waits;
    MonoTime last = uploads->at.back();
    // Seven attempts give six gaps; the sixth is needed to show that 960 s repeats instead of
    // doubling.
    while (uploads->at.size() < 7) {
        const auto before = uploads->at.size();
        // Asks for a flush every second; those inside the wait never reach the uploader, so the
        // logged times show the wait itself.
        spawn(service->flush());
        clock.advance(1s);
        if (uploads->at.size() > before) {
            waits.push_back(std::chrono::duration_cast<Duration>(uploads->at.back() - last));
            last = uploads->at.back();
        }
    }
    EXPECT_EQ(waits, (std::vector<Duration>{60s, 120s, 240s, 480s, 960s, 960s}));
    // Seven uploads failed, yet the count stops at 5, which matches the longest wait: 60 s doubled
    // four times is 960 s.
    EXPECT_EQ(service->consecutiveFailures(), 5);
    uploads->reply = FakeUploader::Reply::all;
    clock.advance(960s + 120s);  // the wait, then the next periodic flush
    EXPECT_EQ(service->consecutiveFailures(), 0);
    EXPECT_TRUE(stored().empty()) << "records stayed pending through the failures and went at last";
}

TEST_F(AppLogServiceTest, NoAcknowledgmentCountsAsFailureAndPartialAcksKeepTheRest) {
    uploads->reply = FakeUploader::Reply::none;
    startService();
    for (int i = 0; i < 9; ++i) {
        AppLog::record(AppEvent::operationComplete, {.durationMs = i});
    }
    clock.advance(10s);
    EXPECT_EQ(service->consecutiveFailures(), 1);
    // The nine records above plus the service's own appStart.
    EXPECT_EQ(stored().size(), 10u);
    uploads->reply = FakeUploader::Reply::firstHalf;
    clock.advance(110s);  // past the 60 s wait, to the periodic flush at 120 s
    EXPECT_EQ(service->consecutiveFailures(), 0);
    // Five of ten ids came back: that counts as a success and clears the failure count, while the
    // other five stay pending.
    EXPECT_EQ(stored().size(), 5u);
}

TEST_F(AppLogServiceTest, NothingUploadsInTheBackgroundAndResumeFlushes) {
    startService();
    lifecycle.set(AppLifecycleState::hidden);
    // Long enough to pass the 10 s upload and the periodic marks at 120 s and 240 s.
    clock.advance(300s);
    EXPECT_TRUE(uploads->batchSizes.empty());
    lifecycle.set(AppLifecycleState::resumed);
    // Runs queued work without moving the clock, so the upload comes from the resume and not from
    // a timer.
    test::FakeClock::drain();
    ASSERT_EQ(uploads->batchSizes.size(), 1u);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(uploads->batchSizes[0], 3u) << "appStart, appPause and appResume";
}

TEST_F(AppLogServiceTest, AnInactiveWindowKeepsTheForegroundItHad) {
    startService();
    clock.advance(10s);
    ASSERT_EQ(uploads->batchSizes.size(), 1u);
    lifecycle.set(AppLifecycleState::inactive);
    AppLog::record(AppEvent::operationStart, {.action = QStringLiteral("toggle")});
    // Ends at 130 s, just past the periodic flush at 120 s.
    clock.advance(120s);
    ASSERT_EQ(uploads->batchSizes.size(), 2u) << "an unfocused window still uploads";
    EXPECT_EQ(uploads->batchSizes[1], 1u) << "no appPause was recorded";

    lifecycle.set(AppLifecycleState::hidden);
    lifecycle.set(AppLifecycleState::inactive);
    clock.advance(300s);
    EXPECT_EQ(uploads->batchSizes.size(), 2u) << "from the background, inactive is not a return";
}

TEST_F(AppLogServiceTest, RateWindowAndInFlightLimitsDropSilently) {
    startService();
    clock.advance(1s);
    for (int i = 0; i < 130; ++i) {
        AppLog::record(AppEvent::operationComplete, {.durationMs = i});
        // Lets each record finish before the next is made; otherwise the in-flight limit of 30
        // would drop records before the rate limit of 120 is reached.
        test::FakeClock::drain();
    }
    clock.advance(1s);
    // appStart plus 119 of the 130 fit in the first window.
    Json document;
    {
        QFile file(journal->filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        document = Json::parse(file.readAll().toStdString());
    }
    EXPECT_EQ(document["records"].size(), 120u);
    // Uploads happen in this time, but sent records stay in the file until evicted, so the total
    // below is 120 + 1.
    clock.advance(60s);
    AppLog::record(AppEvent::operationComplete, {.durationMs = 999});
    clock.advance(1s);
    QFile file(journal->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(file.readAll().toStdString())["records"].size(), 121u) << "a new window admits again";
}

TEST_F(AppLogServiceTest, ThirtyBufferedRecordsFillEveryInFlightPlace) {
    // Recorded before a service exists, so AppLog buffers them and hands them over on start, where
    // they take the 30 places ahead of appStart.
    for (int i = 0; i < 30; ++i) {
        AppLog::record(AppEvent::operationComplete, {.durationMs = i});
    }
    startService();
    // Enough for the writes to finish, but short of the first upload at 10 s.
    clock.advance(1s);
    QFile file(journal->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json records = Json::parse(file.readAll().toStdString())["records"];
    EXPECT_EQ(records.size(), 30u);
    for (const auto& record : records) {
        EXPECT_NE(record["event"], "appStart") << "the service's own start record found no place";
    }
}

TEST_F(AppLogServiceTest, DisposeDetachesAndStopsTimers) {
    startService();
    // TearDown disposes the same service again, so a second call has to be harmless.
    service->dispose();
    EXPECT_TRUE(uploads->disposed);
    AppLog::record(AppEvent::appStart);
    EXPECT_EQ(AppLog::bufferedCountForTests(), 1u) << "records are buffered again";
    // Passes the first upload and several periodic marks; a surviving timer would show up here or
    // in the count below.
    clock.advance(600s);
    EXPECT_TRUE(uploads->batchSizes.empty());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace quil
