/*
 * Checks how the automatic mode ranks transports by their measured rounds and when it moves away
 * from the current one. The tables describe rounds as Reading values with an age in seconds, and
 * samples() turns these into the sample objects passed to the two functions under test. Ranking
 * looks at the newest usable round of a transport, whereas a change also needs evidence from two
 * rounds. Both ignore samples of another series key and rounds 180 s old or older. Time is a fixed
 * point, so the ages are exact and no case depends on the clock.
 */
#include "app/quil/domain/auto_transport_selection.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using std::chrono::seconds;

const QString kWs = QStringLiteral("vless-ws");
const QString kSs = QStringLiteral("ss2022");
const QString kHy = QStringLiteral("hysteria2");
const QStringList kIds = {kWs, kSs, kHy};

const AutoTransportSeriesKey kKey{QStringLiteral("fingerprint"), QStringLiteral("wlan0/192.0.2.4"),
                                  3};
// Five hours past the clock's origin leaves room to subtract the ages without going below zero.
const MonoTime kNow = MonoTime{} + std::chrono::hours(5);
// The two newest rounds of most cases: the monitor's checks run 120 s apart.
constexpr int kNewest = 10;
// Both ages have to stay below the 180 s limit, otherwise the older round would drop out and the
// cases built on two rounds would lose their meaning.
constexpr int kPrevious = 130;

// The field order matters because the tables fill it by position: to set the key, a case must also
// give latency and level. A negative age places the round in the future.
struct Reading {
    QString transport;
    int secondsAgo;
    int successes;
    int attempts;
    std::optional<int> latency;
    int level = 3;
    AutoTransportSeriesKey key = kKey;
};

std::vector<AutoTransportSample> samples(const std::vector<Reading>& readings) {
    std::vector<AutoTransportSample> built;
    for (const Reading& s : readings) {
        // The constructor takes the level before the latency, the reverse of the order in Reading.
        // Both can be given as an int, so swapping them would compile.
        built.emplace_back(s.transport, kNow - seconds(s.secondsAgo), s.key, s.successes,
                           s.attempts, s.level, s.latency);
    }
    return built;
}

// Both of the two newest rounds, same result.
std::vector<Reading> twice(const QString& transport, int successes, int attempts,
                           std::optional<int> latency) {
    return {{transport, kNewest, successes, attempts, latency},
            {transport, kPrevious, successes, attempts, latency}};
}

// Taking the left side by value gives a copy to append to. The joined list goes by transport and
// not by time, so the code under test cannot rely on samples arriving in time order.
std::vector<Reading> operator+(std::vector<Reading> a, const std::vector<Reading>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives a change a readable form for failure output, such as "confirmedFailure hysteria2", or
// "none" when nothing is to change. A reason added to the enum would be printed as
// sustainedImprovement until it gets its own branch here.
QString describe(const std::optional<AutoTransportChange>& change) {
    if (!change) {
        return QStringLiteral("none");
    }
    return (change->reason == AutoTransportChangeReason::confirmedFailure
                ? QStringLiteral("confirmedFailure ")
                : QStringLiteral("sustainedImprovement ")) +
           change->transport;
}

TEST(AutoTransportSelectionTest, SampleProperties) {
    struct Case {
        int successes;
        int attempts;
        bool valid;
        bool failed;
        bool healthy;
        int qualityClass;
    };
    // Healthy means more than half got through: 2 of 3 is healthy, 1 of 2 is not. The class is 0
    // for a failed round, 2 as soon as one attempt succeeded, and 1 for counts that say nothing,
    // such as 0 of 0, 4 of 3 or a negative number. Such invalid rounds are neither failed nor
    // healthy.
    const Case cases[] = {
        {0, 3, true, true, false, 0},   {1, 3, true, false, false, 2},
        {2, 3, true, false, true, 2},   {3, 3, true, false, true, 2},
        {1, 2, true, false, false, 2},  {0, 0, false, false, false, 1},
        {4, 3, false, false, false, 1}, {-1, 3, false, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 of %2").arg(c.successes).arg(c.attempts).toStdString());
        const AutoTransportSample sample(kWs, kNow, kKey, c.successes, c.attempts, 2, 100);
        EXPECT_EQ(sample.isValid(), c.valid);
        EXPECT_EQ(sample.isFailed(), c.failed);
        EXPECT_EQ(sample.isHealthy(), c.healthy);
        EXPECT_EQ(sample.qualityClass(), c.qualityClass);
    }
    // A negative latency is dropped as unknown, while 0 is kept as a real measurement.
    EXPECT_EQ(AutoTransportSample(kWs, kNow, kKey, 3, 3, 4, -1).latencyMs(), std::nullopt);
    EXPECT_EQ(AutoTransportSample(kWs, kNow, kKey, 3, 3, 4, 0).latencyMs(), 0);
}

// Leaving a failed transport takes two different rounds in which it failed, both in the window;
// two samples with the same time count once. The replacement needs only its newest round, but that
// one must be healthy: 1 of 3 is not enough, and an older good round does not help. With 2 of 3
// for kSs and 3 of 3 for kHy, kHy wins although kSs comes first in the ids.
TEST(AutoTransportSelectionTest, ChoosesAChangeOnlyOnConfirmedFailureOrSustainedImprovement) {
    using enum AutoTransportChangeReason;
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        std::optional<AutoTransportChange> expected;
        // Most cases rely on these defaults. The last one has to repeat kIds to reach the next
        // field and clear the current transport.
        QStringList ids = kIds;
        std::optional<QString> current = kWs;
    };
    // An improvement must show in both rounds, and the rounds must match in time: samples one
    // second apart from the current transport's do not count. Going from 600 to 400 ms saves a
    // third and passes, 600 to 450 ms saves a quarter and does not. A large share alone is not
    // enough either, as 300 to 160 ms saves about 47 % and is refused. A lower success ratio or an
    // unknown current latency also rules the change out.
    const Case cases[] = {
        {"a single recent round decides nothing",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}}} + twice(kSs, 3, 3, 80), std::nullopt},
        {"failed twice: the higher success ratio wins over the given order",
         twice(kWs, 0, 3, {}) +
             std::vector<Reading>{{kSs, kNewest, 2, 3, 300}, {kHy, kNewest, 3, 3, 200}},
         AutoTransportChange{confirmedFailure, kHy}},
        {"failed twice and the others failed or unmeasured",
         twice(kWs, 0, 3, {}) + std::vector<Reading>{{kSs, kNewest, 0, 3, {}}}, std::nullopt},
        {"failed twice and the only other success is a minority",
         twice(kWs, 0, 3, {}) + std::vector<Reading>{{kSs, kNewest, 1, 3, 100}}, std::nullopt},
        {"failed twice: a candidate healthy only in an older round does not qualify",
         twice(kWs, 0, 3, {}) +
             std::vector<Reading>{{kSs, kNewest, 0, 3, {}}, {kSs, kPrevious, 3, 3, 90}},
         std::nullopt},
        {"a round in which the current transport was not measured is no failure",
         std::vector<Reading>{{kWs, kNewest, 0, 0, {}}, {kWs, kPrevious, 0, 3, {}}} +
             twice(kSs, 3, 3, 80),
         std::nullopt},
        {"600 against 450 ms: 150 ms is only 25 %", twice(kWs, 3, 3, 600) + twice(kSs, 3, 3, 450),
         std::nullopt},
        {"600 against 400 ms in both rounds", twice(kWs, 3, 3, 600) + twice(kSs, 3, 3, 400),
         AutoTransportChange{sustainedImprovement, kSs}},
        {"300 against 160 ms: 140 ms is too little", twice(kWs, 3, 3, 300) + twice(kSs, 3, 3, 160),
         std::nullopt},
        {"faster in the newest round only",
         twice(kWs, 3, 3, 600) +
             std::vector<Reading>{{kSs, kNewest, 3, 3, 400}, {kSs, kPrevious, 3, 3, 600}},
         std::nullopt},
        {"faster but measured in other rounds",
         twice(kWs, 3, 3, 600) +
             std::vector<Reading>{{kSs, kNewest + 1, 3, 3, 400}, {kSs, kPrevious + 1, 3, 3, 400}},
         std::nullopt},
        {"faster with a worse success ratio", twice(kWs, 3, 3, 600) + twice(kSs, 2, 3, 400),
         std::nullopt},
        {"faster but the current latency is unknown",
         twice(kWs, 3, 3, std::nullopt) + twice(kSs, 3, 3, 100), std::nullopt},
        {"the better ranked of two faster candidates",
         twice(kWs, 3, 3, 900) + twice(kSs, 3, 3, 500) + twice(kHy, 3, 3, 400),
         AutoTransportChange{sustainedImprovement, kHy}},
        {"1 of 3 is neither failed nor healthy",
         twice(kWs, 1, 3, 600) + twice(kSs, 3, 3, 100) + twice(kHy, 3, 3, 100), std::nullopt},
        {"a round 180 s old is ignored",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}}, {kWs, 180, 0, 3, {}}} +
             twice(kSs, 3, 3, 80),
         std::nullopt},
        {"a round just under 180 s old still counts",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}}, {kWs, 179, 0, 3, {}}} +
             twice(kSs, 3, 3, 80),
         AutoTransportChange{confirmedFailure, kSs}},
        {"a round from the future is dropped",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}}, {kWs, -5, 0, 3, {}}} + twice(kSs, 3, 3, 80),
         std::nullopt},
        {"a round of another series is ignored",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}},
                              {kWs,
                               kPrevious,
                               0,
                               3,
                               {},
                               0,
                               {kKey.modeFingerprint, kKey.pathKey, kKey.generation + 1}}} +
             twice(kSs, 3, 3, 80),
         std::nullopt},
        {"a candidate of another series is ignored",
         twice(kWs, 0, 3, {}) +
             std::vector<Reading>{
                 {kSs, kNewest, 3, 3, 80, 4, {QStringLiteral("other"), kKey.pathKey, 3}}},
         std::nullopt},
        {"a transport outside the ids is ignored",
         twice(kWs, 0, 3, {}) + twice(QStringLiteral("amneziawg"), 3, 3, 80), std::nullopt},
        {"two samples of one round are one round",
         std::vector<Reading>{{kWs, kNewest, 0, 3, {}}, {kWs, kNewest, 0, 3, {}}} +
             twice(kSs, 3, 3, 80),
         std::nullopt},
        {"no current transport", twice(kWs, 0, 3, {}) + twice(kSs, 3, 3, 80), std::nullopt, kIds,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto change =
            chooseAutoTransportChange(c.current, c.ids, kKey, kNow, samples(c.readings));
        EXPECT_EQ(describe(change).toStdString(), describe(c.expected).toStdString());
    }
}

// The criteria apply strictly in turn, and a later one counts only when all earlier ones are
// equal. When the metrics tie, the current transport goes first, and after that the given order of
// the ids holds. Unlike the choice of a change, ranking asks for no margin: 299 ms comes before
// 300 ms even if the slower one is current.
TEST(AutoTransportSelectionTest, RanksByOutcomeThenRatioThenLatencyThenLevel) {
    const QString a = QStringLiteral("a");
    const QString b = QStringLiteral("b");
    const QString c = QStringLiteral("c");
    struct Case {
        const char* name;
        std::optional<QString> current;
        QStringList ids;
        std::vector<Reading> readings;
        QStringList expected;
    };
    // In the fourth case c has 1 of 3 and class 2, b has no sample and class 1, and a has 0 of 3
    // and class 0, giving c, b, a despite a's 50 ms. Ratios need cross-multiplication because
    // integer division would make both 2/3 and 3/5 zero: 2 * 5 = 10 beats 3 * 3 = 9. A latency of
    // -1 counts as absent and so ranks behind 1400 ms. For b in the case of the newest round, the
    // older sample stands first in the list, so position must not decide.
    const Case cases[] = {
        {"no samples: the given order", std::nullopt, {a, b, c}, {}, {a, b, c}},
        {"no samples: the current transport first", c, {a, b, c}, {}, {c, a, b}},
        {"duplicates dropped, the first keeps its place", b, {a, c, a, b, c}, {}, {b, a, c}},
        {"something got through, then unknown, then failed, whatever the latency and level",
         std::nullopt,
         {a, b, c},
         {{a, kNewest, 0, 3, 50, 4}, {c, kNewest, 1, 3, 1800, 1}},
         {c, b, a}},
        {"a round without attempts is unknown",
         std::nullopt,
         {b, a},
         {{a, kNewest, 0, 0, {}}, {b, kNewest, 0, 3, {}}},
         {a, b}},
        {"class beats ratio: impossible counts are unknown",
         std::nullopt,
         {a, b},
         {{a, kNewest, 4, 3, 100}, {b, kNewest, 1, 3, 100}},
         {b, a}},
        {"ratio beats latency",
         std::nullopt,
         {a, b},
         {{a, kNewest, 2, 3, 100, 2}, {b, kNewest, 3, 3, 900, 2}},
         {b, a}},
        {"ratio by cross-multiplication: 2 of 3 before 3 of 5",
         std::nullopt,
         {a, b},
         {{a, kNewest, 3, 5, 100}, {b, kNewest, 2, 3, 100}},
         {b, a}},
        {"a known latency before an absent one",
         std::nullopt,
         {a, b},
         {{a, kNewest, 3, 3, -1}, {b, kNewest, 3, 3, 1400}},
         {b, a}},
        {"latency beats level",
         std::nullopt,
         {a, b},
         {{a, kNewest, 3, 3, 300, 4}, {b, kNewest, 3, 3, 200, 2}},
         {b, a}},
        {"level decides equal latencies",
         std::nullopt,
         {a, b},
         {{a, kNewest, 3, 3, 300, 3}, {b, kNewest, 3, 3, 300, 4}},
         {b, a}},
        {"then the current transport",
         b,
         {a, b},
         {{a, kNewest, 3, 3, 300}, {b, kNewest, 3, 3, 300}},
         {b, a}},
        {"metrics before the current transport",
         a,
         {a, b},
         {{a, kNewest, 3, 3, 300}, {b, kNewest, 3, 3, 299}},
         {b, a}},
        {"failed rounds rank by their level",
         std::nullopt,
         {a, b},
         {{a, kNewest, 0, 3, {}, 0}, {b, kNewest, 0, 3, {}, 1}},
         {b, a}},
        {"the newest round decides",
         std::nullopt,
         {a, b},
         {{a, kNewest, 0, 3, {}},
          {a, kPrevious, 3, 3, 100},
          {b, kPrevious, 0, 3, {}},
          {b, kNewest, 2, 3, 900}},
         {b, a}},
        {"rounds 180 s old count as unmeasured",
         std::nullopt,
         {a, b},
         {{a, 180, 0, 3, {}}},
         {a, b}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rankAutoTransports(row.current, row.ids, kKey, kNow, samples(row.readings)),
                  row.expected);
    }
}

TEST(AutoTransportSelectionTest, TheIdleMeasurementsGenerationAloneIsAKey) {
    // The two text fields keep their defaults here, so the generation is the only thing that sets
    // this key apart from the one with 8.
    const AutoTransportSeriesKey generation{.generation = 7};
    const std::vector<AutoTransportSample> measured = {
        AutoTransportSample(kWs, kNow - seconds(1), generation, 0, 3, 0, std::nullopt),
        AutoTransportSample(kSs, kNow - seconds(1), generation, 3, 3, 4, 120),
    };
    // kSs got through, kHy has no sample and kWs failed, so the classes 2, 1 and 0 settle the
    // order, and being current does not help kWs. The parentheses keep the macro from splitting
    // the list at its commas.
    EXPECT_EQ(rankAutoTransports(kWs, kIds, generation, kNow, measured),
              (QStringList{kSs, kHy, kWs}));
    // Under generation 8 none of the samples match, so all three are unknown and the given order
    // returns, with the current kWs already in front.
    EXPECT_EQ(rankAutoTransports(kWs, kIds, {.generation = 8}, kNow, measured), kIds);
}

}  // namespace
}  // namespace quil
