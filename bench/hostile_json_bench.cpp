// Refusals of deeply nested JSON: a description marker nested a million deep in a service
// subscription, and cache files of the full 8 MiB that nest all the way down, both as the cache
// object and as the snapshot text inside a well-formed one. Each must be refused, with its
// sentence, in well under a second.
// Run: scripts/build bench && build/bench/bin/hostile_json_bench
#include "app/core/error/app_error.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/domain/subscription_exception.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

const QString kUnsupported =
    QStringLiteral("Подписка не содержит поддерживаемые режимы. Предыдущие настройки сохранены.");
const QString kCorrupt = QStringLiteral("Сохранённая подписка повреждена. Повторите загрузку режимов.");
const QString kLink = QStringLiteral(
    "vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443?type=ws&security=tls#A");

template <typename Error, typename F>
QString refusal(F&& attempt) {
    try {
        attempt();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

void expectSentence(benchmark::State& state, const QString& got, const QString& expected) {
    if (got != expected) {
        state.SkipWithError(("unexpected outcome: " + got.toStdString()).c_str());
    }
}

void BM_RefuseDescriptionNestedAMillionDeep(benchmark::State& state) {
    const QString body = QStringLiteral("#quil-mode-description: ") + QString(1'000'000, QLatin1Char('[')) +
                         QString(1'000'000, QLatin1Char(']')) + QLatin1Char('\n') + kLink;
    const QString url = quil::appApiProfileUrl();
    for (auto _ : state) {
        const QString sentence =
            refusal<quil::SubscriptionException>([&] { benchmark::DoNotOptimize(quil::parseSubscription(url, body)); });
        expectSentence(state, sentence, kUnsupported);
    }
}
BENCHMARK(BM_RefuseDescriptionNestedAMillionDeep)->Unit(benchmark::kMillisecond);

// A store over a private folder whose cache file holds `bytes`.
struct StoreWithFile {
    explicit StoreWithFile(const QByteArray& bytes) : store(folder.path()) {
        QDir().mkpath(store.folder());
        QFile file(store.folder() + QStringLiteral("/subscription.json"));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    QTemporaryDir folder;
    quil::FileSubscriptionStore store;
};

void BM_RefuseNestedCacheFile(benchmark::State& state) {
    const qsizetype half = quil::kMaxSubscriptionCacheBytes / 2;
    StoreWithFile cache(QByteArray(half, '[') + QByteArray(half, ']'));
    for (auto _ : state) {
        const QString sentence =
            refusal<quil::FormatException>([&] { benchmark::DoNotOptimize(cache.store.loadNow()); });
        expectSentence(state, sentence, QStringLiteral("Invalid cache"));
    }
}
BENCHMARK(BM_RefuseNestedCacheFile)->Unit(benchmark::kMillisecond);

void BM_RefuseNestedSnapshotInCacheFile(benchmark::State& state) {
    const std::size_t half = (quil::kMaxSubscriptionCacheBytes - 64) / 2;
    const nlohmann::ordered_json object = {{"snapshot", std::string(half, '[') + std::string(half, ']')},
                                           {"selectedId", nullptr}};
    StoreWithFile cache(QByteArray::fromStdString(object.dump()));
    for (auto _ : state) {
        const QString sentence =
            refusal<quil::SubscriptionException>([&] { benchmark::DoNotOptimize(cache.store.loadNow()); });
        expectSentence(state, sentence, kCorrupt);
    }
}
BENCHMARK(BM_RefuseNestedSnapshotInCacheFile)->Unit(benchmark::kMillisecond);

}  // namespace
