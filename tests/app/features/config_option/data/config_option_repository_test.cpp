/*
 * Exercises the repository that turns a full option document plus an optional JSON override into a
 * decoded document or a failure value. Most cases build the repository from a plain callback
 * returning a fixed document, so merging and error handling run without a store. The last test
 * goes through the container instead, where the preferences store has to finish loading before the
 * repository can be read.
 */
#include "app/features/config_option/data/config_option_repository.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

SingboxConfigOption baseDocument() {
    SingboxConfigOption document;
    document.region = QStringLiteral("other");
    document.mtu = 9000;
    document.warp.noiseMode = QStringLiteral("m4");
    return document;
}

// The callback owns a copy of the document, so the repository stays usable after this function's
// argument is gone.
ConfigOptionRepository repositoryOf(SingboxConfigOption document) {
    return ConfigOptionRepository([document]() { return document; });
}

TEST(ConfigOptionRepositoryTest, MergesTheOverrideAndDecodesTheResult) {
    const auto repository = repositoryOf(baseDocument());
    // Without an override, or with text holding no braces at all, the base document comes back
    // unchanged and no error is reported.
    EXPECT_EQ(repository.fullOptionsOverrided(std::nullopt).value(), baseDocument());
    EXPECT_EQ(repository.fullOptionsOverrided(QStringLiteral("no braces")).value(), baseDocument());

    // The nested warp object is merged key by key, and the unknown key "extra" does not stop
    // decoding.
    const auto merged = repository.fullOptionsOverrided(
        QStringLiteral(R"({"mtu":1400,"warp":{"enable":true,"noise-mode":"m6"},"extra":1})"));
    ASSERT_TRUE(merged.has_value());
    SingboxConfigOption expected = baseDocument();
    expected.mtu = 1400;
    expected.warp.enable = true;
    expected.warp.noiseMode = QStringLiteral("m6");
    EXPECT_EQ(*merged, expected);
}

TEST(ConfigOptionRepositoryTest, EveryErrorBecomesAnUnexpectedFailure) {
    // The first three rows are valid JSON whose values do not fit the document, the fourth is
    // cut-off JSON, and the last is a list. Each contains a brace, so none is passed over like "no
    // braces" above.
    const struct {
        const char* overrideText;
        std::string_view errorKind;
    } cases[] = {
        {R"({"mtu":"big"})", "FormatException"},
        {R"({"warp":null})", "FormatException"},
        {R"({"ipv6-mode":"disable"})", "FormatException"},
        {"{broken", "FormatException"},
        {"[{}]", "FormatException"},
    };
    const auto repository = repositoryOf(baseDocument());
    for (const auto& c : cases) {
        const auto result = repository.fullOptionsOverrided(QString::fromLatin1(c.overrideText));
        ASSERT_FALSE(result.has_value()) << c.overrideText;
        // The cast yields null for another kind of failure, so the assertion below must come
        // before the dereference.
        const auto* unexpected = result.error().as<ConfigOptionFailure::Unexpected>();
        ASSERT_NE(unexpected, nullptr) << c.overrideText;
        EXPECT_EQ(unexpected->error->kindName(), c.errorKind) << c.overrideText;
        EXPECT_FALSE(unexpected->stackTrace.empty());
        EXPECT_EQ(result.error().failureKind(), FailureKind::unexpected);
        EXPECT_EQ(result.error().wrapped(), unexpected->error);
    }

    // An exception from the document callback itself is also returned as a failure, even with no
    // override to merge.
    const ConfigOptionRepository broken([]() -> SingboxConfigOption { throw StateError(QStringLiteral("no store")); });
    const auto result = broken.fullOptionsOverrided(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().wrapped()->toString(), QStringLiteral("StateError: no store"));
}

TEST(ConfigOptionRepositoryTest, ProviderReadsTheCurrentDocumentAndNeedsTheStore) {
    auto store = std::make_shared<test::InMemoryKeyValueStore>();
    Container container({.overrides = {sharedPreferencesProvider.overrideWithValue(store)}});
    // The repository provider can only be read once the store is loaded; the second container
    // below shows the read throwing otherwise.
    test::waitReady(container.future(sharedPreferencesProvider));
    const auto repository = container.read(configOptionRepositoryProvider);
    EXPECT_EQ(repository->fullOptionsOverrided(std::nullopt).value().mixedPort, 24880);
    test::runTask(store->set(QStringLiteral("unrelated"), true));
    EXPECT_EQ(repository->fullOptionsOverrided(QStringLiteral(R"({"mixed-port":2000})")).value().mixedPort, 2000);

    Container unloaded({.overrides = {sharedPreferencesProvider.overrideWith(
                            [](CellRef) -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
                                throw FileSystemException(QStringLiteral("unreadable"), QStringLiteral("p"), 13);
                                // Never reached, but the co_return makes the lambda a coroutine,
                                // so the exception is carried by the task instead of escaping from
                                // the call.
                                co_return std::shared_ptr<KeyValueStore>();
                            })}});
    EXPECT_ANY_THROW(test::waitReady(unloaded.future(sharedPreferencesProvider)));
    EXPECT_ANY_THROW(unloaded.read(configOptionRepositoryProvider));
}

}  // namespace
}  // namespace quil
