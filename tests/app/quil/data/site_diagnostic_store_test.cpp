/*
 * Checks how the latest site check record is kept as one preference value: saved as compact JSON,
 * replaced by the next save, and read back on load. Saving is limited by UTF-8 bytes and fails
 * with an exception, whereas loading is limited by characters and answers an unusable value with
 * no record. The tests reach the store through a container whose preferences are an in-memory
 * store, and look at that store directly to see what was written. Helper functions build valid
 * records of a chosen size by padding the conclusion text.
 */
#include "app/quil/data/site_diagnostic_store.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quil {
namespace {

using namespace std::chrono;

// The tests read and plant values under this key directly, so it must equal the one the store
// uses.
const QString kKey = QStringLiteral("quil.siteDiagnostic.latest.v1");

// A reachable check whose conclusion text is `conclusion`, so a test can size the document.
SiteDiagnosticRecord recordWith(const QString& conclusion, const QString& host = QStringLiteral("example.com")) {
    // A null conclusion, as `{}` gives, selects the computed sentence; QString("") is empty but
    // not null, so it is kept as an empty text. The sentence is computed before the stages are
    // moved into the result.
    std::vector<SiteDiagnosticStage> stages;
    for (const auto kind : kSiteDiagnosticStageKinds) {
        stages.push_back({.stage = kind, .status = SiteDiagnosticStatus::ok, .durationMs = 10});
    }
    stages.back().httpCode = 200;
    const auto computed = conclude(stages);
    return SiteDiagnosticRecord(
        SiteDiagnosticResult(QStringLiteral("0123456789abcdef0123456789abcdef"), host,
                             WallTime(sys_days(2026y / March / 1) + 7h), 40, std::move(stages),
                             {computed.kind, conclusion.isNull() ? computed.text : conclusion}),
        QStringLiteral("direct"), false, false, std::nullopt);
}

// The record with its conclusion padded by `fill` until its compact text takes `bytes` bytes.
SiteDiagnosticRecord recordOfBytes(qsizetype bytes, QChar fill) {
    // The record with an empty conclusion gives the fixed cost, and the rest is filled. With
    // U+044F, two bytes in UTF-8, an odd remainder leaves one byte that no fill character can
    // take, so a single 'x' makes the size exact. `bytes` must not be below the base size.
    const qsizetype base = recordWith(QString("")).compactJson().toUtf8().size();
    const qsizetype fillBytes = QString(fill).toUtf8().size();
    QString conclusion(static_cast<qsizetype>((bytes - base) / fillBytes), fill);
    conclusion += QString((bytes - base) % fillBytes, QLatin1Char('x'));
    return recordWith(conclusion);
}

class SiteDiagnosticStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: the container is built from the preferences and the store from
    // the container. Keeping the pointer here lets a test inspect writes or make them fail beneath
    // the store.
    std::shared_ptr<test::InMemoryKeyValueStore> preferences = std::make_shared<test::InMemoryKeyValueStore>();
    Container container{{.overrides = {sharedPreferencesProvider.overrideWithValue(
                             std::static_pointer_cast<KeyValueStore>(preferences))}}};
    PreferencesSiteDiagnosticStore store{container};

    std::optional<SiteDiagnosticRecord> load() { return test::runTask(store.load()); }
    void save(const SiteDiagnosticRecord& record) { test::runTask(store.save(record)); }
};

TEST_F(SiteDiagnosticStoreTest, KeepsTheLatestRecordAsCompactText) {
    EXPECT_EQ(load(), std::nullopt);
    save(recordWith({}, QStringLiteral("first.example.org")));
    const auto latest = recordWith({}, QStringLiteral("second.example.org"));
    save(latest);
    // The second save replaced the first under the same key, and the stored value is the text
    // itself.
    EXPECT_EQ(preferences->values().value(kKey), PreferenceValue(latest.compactJson()));
    EXPECT_EQ(load(), latest);
}

TEST_F(SiteDiagnosticStoreTest, SavesAtMost16384BytesOfUtf8) {
    const auto earlier = recordWith({});
    save(earlier);
    const struct {
        qsizetype bytes;
        QChar fill;
        bool saved;
    } cases[] = {
        {16384, QLatin1Char('x'), true},
        {16385, QLatin1Char('x'), false},
        // Fewer than 16384 characters, but more bytes.
        {16385, QChar(0x044f), false},
        {16384, QChar(0x044f), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.bytes);
        // Each row starts from the same earlier record, so a refused save can be shown to leave it
        // in place.
        save(earlier);
        const auto record = recordOfBytes(row.bytes, row.fill);
        // Confirms the padding arithmetic, since a record one byte off would test the wrong side
        // of the limit.
        ASSERT_EQ(record.compactJson().toUtf8().size(), row.bytes);
        const int writes = preferences->writes();
        try {
            save(record);
            EXPECT_TRUE(row.saved);
            // Reading ignores the stored conclusion, so the loaded record is compared with one
            // that went through JSON, not with the padded original.
            EXPECT_EQ(load(), SiteDiagnosticRecord::fromJson(record.toJson()));
        } catch (const FormatException& error) {
            EXPECT_FALSE(row.saved);
            EXPECT_EQ(error.message(), QStringLiteral("Diagnostic too large"));
            EXPECT_EQ(preferences->writes(), writes) << "nothing is written";
            EXPECT_EQ(load(), earlier);
        }
    }
}

TEST_F(SiteDiagnosticStoreTest, RefusedWriteIsNotSavedAndKeepsTheEarlierRecord) {
    const auto earlier = recordWith({});
    save(earlier);
    // Switched on after the earlier record is stored, so only the second save meets the failure.
    preferences->failAllWrites();
    try {
        save(recordWith({}, QStringLiteral("other.example.org")));
        ADD_FAILURE() << "a refused write counted as saved";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Diagnostic not saved"));
        // Asserted because the next line dereferences the cause.
        ASSERT_TRUE(error.cause());
        EXPECT_EQ(error.cause()->kindName(), "FileSystemException");
    }
    EXPECT_EQ(load(), earlier);
}

TEST_F(SiteDiagnosticStoreTest, UnusableStoredValuesLoadAsNoneAndStayStored) {
    const QString valid = recordWith({}).compactJson();
    // The stored conclusion is ignored on reading, so it can pad a valid text to any length.
    const auto paddedTo = [](qsizetype length) {
        // Here the length is counted in characters. Padding with a two-byte character makes the
        // 16384-character text well over 16384 bytes, yet it must load, which separates this limit
        // from the byte limit on saving.
        const QString base = recordWith(QString("")).compactJson();
        return recordWith(QString(length - base.size(), QChar(0x044f))).compactJson();
    };
    QString otherHost = valid;
    // The text stays well-formed JSON; it is the host name that makes the record unacceptable.
    otherHost.replace(QStringLiteral("example.com"), QStringLiteral("localhost"));
    const struct {
        const char* name;
        PreferenceValue stored;
        bool usable;
    } cases[] = {
        {"16384 characters", paddedTo(16384), true},
        {"16385 characters", paddedTo(16385), false},
        {"corrupt JSON", valid.left(valid.size() - 1), false},
        {"an array", QStringLiteral("[]"), false},
        {"null", QStringLiteral("null"), false},
        {"a rejected record", otherHost, false},
        {"a value of another kind", true, false},
        {"a number", qint64(7), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::runTask(preferences->set(kKey, row.stored)).value();
        const int writes = preferences->writes();
        // Loading must neither delete nor rewrite what it cannot use, so both the value and the
        // write count are compared afterwards.
        EXPECT_EQ(load().has_value(), row.usable);
        EXPECT_EQ(preferences->values().value(kKey), row.stored);
        EXPECT_EQ(preferences->writes(), writes);
    }
}

TEST(SiteDiagnosticStorePreferencesTest, FailureOfThePreferenceStorePassesThrough) {
    Container container({.overrides = {sharedPreferencesProvider.overrideWith(
                             [](CellRef) -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
                                 // The co_return after the throw makes this lambda a coroutine, so
                                 // the exception is delivered through the task and not thrown by
                                 // the call itself. Unlike a refused write, it reaches the caller
                                 // without being wrapped in a StateError.
                                 throw FileSystemException(QStringLiteral("unreadable"), QStringLiteral("p"), 13);
                                 co_return std::shared_ptr<KeyValueStore>();
                             })}});
    PreferencesSiteDiagnosticStore store(container);
    EXPECT_THROW(test::runTask(store.load()), FileSystemException);
    EXPECT_THROW(test::runTask(store.save(recordWith({}))), FileSystemException);
}

}  // namespace
}  // namespace quil
