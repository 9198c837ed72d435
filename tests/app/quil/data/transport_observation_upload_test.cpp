/*
 * Drives the queue that records transport checks and selections and uploads them in batches
 * through a fake backend. A record starts a flush if none is running; later ones wait, and a full
 * acknowledgement lets the next batch of up to twelve go. The tests answer uploads by hand, drain
 * the pending work and move a fake clock to reach throttle waits and age limits. The session is
 * read through a callback, so assigning a new one changes the user or grant in the middle of a
 * flush.
 */
#include "app/quil/data/transport_observation_upload.h"

#include "app/quil/domain/access_exception.h"
#include "tests/support/fake_access_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kUserA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kUserB = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kGrantA = QStringLiteral("grant-a-0123456789abcdefghijklmnopqrstuvwxyzABCD");
// Belongs to the same user as kGrantA, which separates a renewed grant from a change of user.
const QString kGrantA2 = QStringLiteral("grant-a2-0123456789abcdefghijklmnopqrstuvwxyzABC");
const QString kGrantB = QStringLiteral("grant-b-0123456789abcdefghijklmnopqrstuvwxyzABCD");

// The retry delay is what makes a failure a throttle: with it the batch waits and is sent again,
// without it the flush stops.
AccessException throttled(Duration retryAfter) {
    return AccessException(QStringLiteral("Слишком много запросов."), AccessRejection::none, retryAfter);
}

AccessException unreachable() {
    return AccessException(QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз."));
}

// The answer of a service that acknowledges the whole upload.
std::set<QString> all(const test::FakeAccessBackend::Upload& upload) {
    const QStringList ids = test::FakeAccessBackend::idsOf(upload);
    return {ids.begin(), ids.end()};
}

// Keeps queue order, oldest first, so tests can compare positions as well as contents.
QStringList queuedIds(const TransportObservationUpload& upload) {
    QStringList ids;
    for (const Json& record : upload.queued()) {
        ids.append(QString::fromStdString(record.at("id").get<std::string>()));
    }
    return ids;
}

class TransportObservationUploadTest : public ::testing::Test {
public:
    // Public because the case functions of one test change it through a reference to this base
    // class, which protected access would not allow. The upload object reads it through a lambda,
    // so an assignment takes effect without building a new object.
    std::optional<AccessSession> session = AccessSession(kUserA, kGrantA, true, false);

protected:
    void TearDown() override {
        // Dispose comes first so that the failures below cannot start another flush. The
        // unanswered uploads are then failed and drained, so whatever waits on them finishes while
        // the fixture still exists.
        upload->dispose();
        for (auto& sent : backend->uploads()) {
            sent.answer.fail(StateError(QStringLiteral("test over")));
        }
        test::FakeClock::drain();
        EXPECT_FALSE(upload->uploading());
    }

    // One selection record, stamped `age` before now; lets the flush it starts run.
    QString record(std::chrono::seconds age = 0s) {
        upload->selection(clock.now() - age, TransportNetwork::wifi, QStringLiteral("vless-ws"),
                          QStringLiteral("initial"));
        test::FakeClock::drain();
        // An empty string means the queue is empty. With older records in the queue it returns the
        // newest of them, even if this call added nothing.
        return upload->queued().empty() ? QString()
                                        : QString::fromStdString(upload->queued().back().at("id").get<std::string>());
    }

    test::FakeClock clock;
    std::shared_ptr<test::FakeAccessBackend> backend = std::make_shared<test::FakeAccessBackend>();
    // Declared last because it is built from the members above, and so it is also destroyed first.
    // The same fake clock serves both clock parameters, so record ages and timers advance
    // together.
    std::shared_ptr<TransportObservationUpload> upload = std::make_shared<TransportObservationUpload>(
        backend, [this]() { return session; }, clock, clock);
};

TEST_F(TransportObservationUploadTest, RecordsCarryOnlyTheirFieldsInOrder) {
    // Listed in the reverse of the order passed to checks() below; the record has to follow the
    // passed order.
    const TransportQualityMap qualities = {
        {QStringLiteral("hysteria2"), TransportQuality::fromMeasurement(3, 420, 2)},
        {QStringLiteral("ss2022"), TransportQuality::fromMeasurement(3, std::nullopt, 0)},
        {QStringLiteral("vless-ws"), TransportQuality::fromMeasurement(3, 120, 3)},
    };
    // Ends in 999 ms to show that "at" is cut to whole seconds: the record says 1800000123, where
    // rounding would give 1800000124.
    const WallTime at = WallTime(1'800'000'123'999ms);
    upload->checks(at, TransportNetwork::cellular, qualities,
                   {QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")});
    upload->selection(at, TransportNetwork::ethernet, QStringLiteral("ss2022"), QStringLiteral("fallback"));
    // With no measurements there is nothing to report, so this call adds no record and the queue
    // holds two.
    upload->checks(at, TransportNetwork::wifi, {});
    test::FakeClock::drain();

    ASSERT_EQ(upload->queued().size(), 2u);
    Json checks = upload->queued()[0];
    Json selection = upload->queued()[1];
    const QRegularExpression hexId(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    // The ids differ from run to run, so their format is checked and they are then removed before
    // the exact comparison. These are copies; the queue keeps its ids for the checks below.
    for (Json* recorded : {&checks, &selection}) {
        EXPECT_TRUE(hexId.match(QString::fromStdString(recorded->at("id").get<std::string>())).hasMatch());
        recorded->erase("id");
    }
    EXPECT_NE(upload->queued()[0].at("id"), upload->queued()[1].at("id"));
    // ordered_json keeps insertion order, so this also pins the order of the keys. A transport
    // with no success has a null latency, not zero.
    EXPECT_EQ(checks.dump(),
              R"({"at":1800000123,"network":"cellular","checks":[)"
              R"({"transport":"vless-ws","attempts":3,"successes":3,"latency_ms":120},)"
              R"({"transport":"ss2022","attempts":3,"successes":0,"latency_ms":null},)"
              R"({"transport":"hysteria2","attempts":3,"successes":2,"latency_ms":420}]})");
    EXPECT_EQ(selection.dump(), R"({"at":1800000123,"network":"ethernet","checks":[],)"
                                R"("selection":{"transport":"ss2022","reason":"fallback"}})");

    // The first record went out alone; the second waits behind it.
    ASSERT_EQ(backend->uploads().size(), 1u);
    EXPECT_EQ(backend->uploads()[0].session, *session);
    EXPECT_EQ(backend->uploads()[0].events, Json::array({upload->queued()[0]}));
}

TEST_F(TransportObservationUploadTest, NothingIsRecordedWithoutUsableAccessOrAfterDispose) {
    session.reset();
    record();
    EXPECT_TRUE(upload->queued().empty());

    // Access is back, so the disposal alone explains why the next record is not taken.
    session = AccessSession(kUserA, kGrantA, true, false);
    upload->dispose();
    record();
    EXPECT_TRUE(upload->queued().empty());
    EXPECT_TRUE(backend->uploads().empty());
}

TEST_F(TransportObservationUploadTest, AnUnreachableServiceKeepsTheNewest120) {
    backend->failUploads(ErrorPtr::make(unreachable()));
    QStringList added;
    // Every upload fails at once, so each record starts a new flush, giving 121 uploads. The 121st
    // record pushes out the first, and this happens before its flush picks a batch, which is why
    // the last upload starts at the second record.
    for (int index = 0; index < 121; ++index) {
        added.append(record());
    }
    EXPECT_EQ(queuedIds(*upload), added.mid(1));
    EXPECT_EQ(backend->uploads().size(), 121u);
    // Every flush sent the oldest twelve it held.
    EXPECT_EQ(test::FakeAccessBackend::idsOf(backend->uploads().back()), added.mid(1, 12));
}

TEST_F(TransportObservationUploadTest, RecordsPastTheirAgeAreDroppedUnsent) {
    backend->failUploads(ErrorPtr::make(unreachable()));
    const QString kept = record();
    // Queued after the first record but stamped one second earlier. It ends up between two records
    // that stay, so expiry has to look at each stamp and cannot just cut from the front.
    const QString dropped = record(1s);
    clock.advance(86'100s);
    // From here uploads stay unanswered again, so the next one can be inspected.
    backend->failUploads(std::nullopt);
    const QString fresh = record();

    // 86 101 s old is dropped, 86 100 s old still goes.
    ASSERT_EQ(backend->pendingUploads(), 1u);
    EXPECT_EQ(test::FakeAccessBackend::idsOf(backend->nextPending()), QStringList({kept, fresh}));
    EXPECT_EQ(queuedIds(*upload), QStringList({kept, fresh}));
    EXPECT_FALSE(queuedIds(*upload).contains(dropped));
}

TEST_F(TransportObservationUploadTest, AcknowledgedRecordsLeaveInBatchesOfTwelve) {
    const QString first = record();
    QStringList waiting;
    // The first record is still out, so these thirteen wait. The uploads then carry 1, 12 and 1
    // records.
    for (int index = 0; index < 13; ++index) {
        waiting.append(record());
    }
    ASSERT_EQ(backend->uploads().size(), 1u);

    backend->nextPending().answer.complete({first});
    test::FakeClock::drain();
    ASSERT_EQ(backend->uploads().size(), 2u);
    EXPECT_EQ(test::FakeAccessBackend::idsOf(backend->uploads()[1]), waiting.mid(0, 12));

    backend->nextPending().answer.complete(all(backend->uploads()[1]));
    test::FakeClock::drain();
    ASSERT_EQ(backend->uploads().size(), 3u);
    EXPECT_EQ(test::FakeAccessBackend::idsOf(backend->uploads()[2]), waiting.mid(12));

    backend->nextPending().answer.complete(all(backend->uploads()[2]));
    test::FakeClock::drain();
    EXPECT_TRUE(upload->queued().empty());
    EXPECT_FALSE(upload->uploading());
}

TEST_F(TransportObservationUploadTest, APartialAcknowledgementRemovesOnlyTheBatchsAcknowledgedIdsAndStops) {
    const QString first = record();
    const QString second = record();
    const QString third = record();
    backend->nextPending().answer.complete({first});
    test::FakeClock::drain();
    ASSERT_EQ(test::FakeAccessBackend::idsOf(backend->nextPending()), QStringList({second, third}));

    // The service acknowledges one of the batch, one it never got and a made-up one.
    const QString later = record();
    // An acknowledgement counts only for ids in the batch it answers. "later" was queued while the
    // batch was out, so it stays although the service named it.
    backend->nextPending().answer.complete({third, later, QStringLiteral("ffffffffffffffffffffffffffffffff")});
    test::FakeClock::drain();

    EXPECT_EQ(queuedIds(*upload), QStringList({second, later}));
    // "second" was sent but not acknowledged, so the flush ends here; sending on at once could
    // repeat the same batch without end.
    EXPECT_EQ(backend->uploads().size(), 2u);
    EXPECT_FALSE(upload->uploading());

    // The next record starts the next flush with what was left.
    const QString next = record();
    EXPECT_EQ(test::FakeAccessBackend::idsOf(backend->nextPending()), QStringList({second, later, next}));
}

TEST_F(TransportObservationUploadTest, ThrottledBatchesWaitTwiceThenGiveUp) {
    struct Case {
        const char* name;
        int throttles;
        bool sent;
    };
    for (const Case& c : {Case{"two waits, then success", 2, true}, Case{"a third throttle stops", 3, false}}) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's backend and upload so each case starts with an empty queue. TearDown
        // does not reach these, so the case disposes its own upload at the end.
        auto backend = std::make_shared<test::FakeAccessBackend>();
        auto upload = std::make_shared<TransportObservationUpload>(backend, [this]() { return session; }, clock, clock);
        upload->selection(clock.now(), TransportNetwork::wifi, QStringLiteral("ss2022"), QStringLiteral("manual"));
        test::FakeClock::drain();
        const Duration delays[] = {5s, 7s, 9s};

        for (int throttle = 0; throttle < c.throttles; ++throttle) {
            ASSERT_EQ(backend->uploads().size(), static_cast<std::size_t>(throttle + 1));
            backend->nextPending().answer.fail(throttled(delays[throttle]));
            test::FakeClock::drain();
            // One millisecond before the delay is over nothing may be sent. With waits of 5 s and
            // 7 s, the second and third uploads go out exactly when their delay ends; after the
            // third throttle no wait follows.
            clock.advance(delays[throttle] - 1ms);
            EXPECT_EQ(backend->uploads().size(), static_cast<std::size_t>(throttle + 1));
            clock.advance(1ms);
        }
        // Gives a wrong fourth attempt plenty of time to appear.
        clock.advance(1h);
        ASSERT_EQ(backend->uploads().size(), 3u);
        if (c.sent) {
            // A retry sends the same records with the same ids, not a newly picked batch.
            EXPECT_EQ(backend->uploads()[2].events, backend->uploads()[0].events);
            backend->nextPending().answer.complete(all(backend->uploads()[2]));
            test::FakeClock::drain();
            EXPECT_TRUE(upload->queued().empty());
        } else {
            // Giving up ends the flush but keeps the record for a later one.
            EXPECT_EQ(upload->queued().size(), 1u);
            EXPECT_EQ(backend->pendingUploads(), 0u);
        }
        EXPECT_FALSE(upload->uploading());
        upload->dispose();
    }
}

TEST_F(TransportObservationUploadTest, OtherFailuresStopTheFlushAndKeepTheRecords) {
    // Has to exist before the failure, as it captures what is logged from here on.
    test::LogCapture logs;
    const QString first = record();
    const QString second = record();
    backend->nextPending().answer.fail(FormatException(QStringLiteral("Invalid transport observation acknowledgement")));
    test::FakeClock::drain();
    // Well past a retry delay, to show that a failure without one does not set up a retry.
    clock.advance(1h);

    EXPECT_EQ(queuedIds(*upload), QStringList({first, second}));
    EXPECT_EQ(backend->uploads().size(), 1u);
    EXPECT_FALSE(upload->uploading());
    EXPECT_TRUE(logs.contains(QStringLiteral("observation upload stopped")));
    // The failure is logged, but neither the grant nor the user id may appear in the log.
    EXPECT_FALSE(logs.contains(kGrantA));
    EXPECT_FALSE(logs.contains(kUserA));
}

TEST_F(TransportObservationUploadTest, AnotherUsersRecordsNeverTravelUnderTheNewUser) {
    struct Case {
        const char* name;
        // What happens while the first user's upload is out.
        std::function<void(TransportObservationUploadTest&)> change;
        bool newUserRecord;
    };
    // The change of user is noticed at two points: when the new user records something, and when
    // the running upload finishes and finds the access gone.
    const Case cases[] = {
        {"another user records",
         [](TransportObservationUploadTest& t) { t.session = AccessSession(kUserB, kGrantB, true, false); }, true},
        {"access lost, then another user",
         [](TransportObservationUploadTest& t) { t.session.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session = AccessSession(kUserA, kGrantA, true, false);
        auto backend = std::make_shared<test::FakeAccessBackend>();
        auto upload = std::make_shared<TransportObservationUpload>(backend, [this]() { return session; }, clock, clock);
        auto note = [&]() {
            upload->selection(clock.now(), TransportNetwork::wifi, QStringLiteral("vless-ws"),
                              QStringLiteral("initial"));
            test::FakeClock::drain();
        };
        note();
        note();
        // Both ids are noted before the change. One is in the upload that is out, the other waits
        // and must not be sent afterwards.
        const QStringList userA = queuedIds(*upload);

        c.change(*this);
        if (c.newUserRecord) {
            note();
        }
        // The old user's first batch is acknowledged; the rest must not follow.
        auto& first = backend->nextPending();
        first.answer.complete(all(first));
        test::FakeClock::drain();
        if (!c.newUserRecord) {
            // The second record was never acknowledged, yet it is dropped, since no session of its
            // user remains.
            EXPECT_TRUE(upload->queued().empty());
            session = AccessSession(kUserB, kGrantB, true, false);
            note();
        }

        ASSERT_EQ(upload->queued().size(), 1u);
        // Starts at 1 because the first upload was properly sent for the old user.
        for (std::size_t index = 1; index < backend->uploads().size(); ++index) {
            EXPECT_EQ(backend->uploads()[index].session.userId(), kUserB);
            for (const QString& id : test::FakeAccessBackend::idsOf(backend->uploads()[index])) {
                EXPECT_FALSE(userA.contains(id));
            }
        }
        EXPECT_EQ(backend->pendingUploads(), 1u);
        EXPECT_EQ(backend->nextPending().session.grant(), kGrantB);
        upload->dispose();
        // Plays the part of TearDown for this case's backend: the open upload is ended after
        // dispose and drained before the locals go away.
        backend->nextPending().answer.fail(StateError(QStringLiteral("case over")));
        test::FakeClock::drain();
    }
}

TEST_F(TransportObservationUploadTest, AGrantChangedDuringTheWaitEndsTheBatch) {
    const QString first = record();
    backend->nextPending().answer.fail(throttled(10s));
    test::FakeClock::drain();
    // A new grant for the same user. The waiting batch is not sent again under either grant, but
    // unlike after a change of user, its record stays queued.
    session = AccessSession(kUserA, kGrantA2, true, false);
    clock.advance(1h);

    EXPECT_EQ(backend->uploads().size(), 1u);
    EXPECT_EQ(queuedIds(*upload), QStringList({first}));
    EXPECT_FALSE(upload->uploading());

    // The same user's records go on under the new grant.
    record();
    EXPECT_EQ(backend->nextPending().session.grant(), kGrantA2);
}

TEST_F(TransportObservationUploadTest, DisposeEndsAThrottleWaitAtOnce) {
    record();
    backend->nextPending().answer.fail(throttled(10s));
    test::FakeClock::drain();
    // No request is open during the wait, but the flush still counts as running.
    ASSERT_TRUE(upload->uploading());

    upload->dispose();
    test::FakeClock::drain();
    EXPECT_FALSE(upload->uploading());
    // The wait's timer is removed, not left to fire into a disposed object.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(1h);
    EXPECT_EQ(backend->uploads().size(), 1u);
    // Dispose also empties the queue, so unsent records are lost at this point.
    EXPECT_TRUE(upload->queued().empty());
}

}  // namespace
}  // namespace quil
