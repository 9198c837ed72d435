/*
 * Loads the English table by running its coroutine to completion on the first call, then hands the
 * same shared table to later callers.
 */
#include "tests/support/english_translations.h"

#include "app/core/localization/app_locale.h"
#include "app/gen/translations.h"
#include "tests/support/async_test_util.h"

namespace quil::test {

namespace {

QCoro::Task<std::shared_ptr<const Translations>> loadEnglish() {
    auto building = buildTranslations(AppLocale::en);
    std::unique_ptr<Translations> built = co_await std::move(building);
    co_return std::shared_ptr<const Translations>(std::move(built));
}

}  // namespace

std::shared_ptr<const Translations> englishTranslations() {
    // If loading throws, the static stays uninitialised and the next call tries again.
    static const std::shared_ptr<const Translations> table = runTask(loadEnglish());
    return table;
}

}  // namespace quil::test
