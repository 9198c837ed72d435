/*
 * Turns the stored "locale" text into the run's locale, and that locale into a loaded translation
 * table. The table's cell reads the locale's cell, which reads the preferences store, so a stored
 * value of the wrong kind fails before a table is built.
 */
#include "app/core/localization/translations_provider.h"

#include "app/core/localization/app_locale_utils.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/preferences/type_error.h"
#include "app/gen/translations.h"

namespace quil {

std::shared_ptr<const LocalePreferences> makeLocalePreferences(CellRef ref) {
    ref.watch(sharedPreferencesProvider);
    const auto store = requireLoadedPreferences(ref);
    std::optional<QString> stored;
    if (const auto value = store->get(QString::fromLatin1(LocalePreferences::kPreferenceKey))) {
        // Given a pointer, get_if answers null for another kind instead of throwing, so the error
        // below can name the kind found.
        const auto* text = std::get_if<QString>(&*value);
        if (text == nullptr) {
            throw TypeError(QStringLiteral("preference \"locale\" holds a %1, not a text")
                                .arg(preferenceKindName(*value)));
        }
        stored = *text;
    }
    // With no stored value the text stays empty. The device lookup is handed over as a callable,
    // not run here.
    return std::make_shared<const LocalePreferences>(
        stored, []() { return AppLocaleUtils::instance().findDeviceLocale(); });
}

QCoro::Task<std::shared_ptr<const Translations>> loadTranslations(CellRef ref) {
    const AppLocale locale = ref.watch(localePreferencesProvider)->state();
    // Named first: g++ 12 mishandles a converted temporary inside a co_await expression.
    auto building = buildTranslations(locale);
    std::unique_ptr<Translations> built = co_await std::move(building);
    co_return std::shared_ptr<const Translations>(std::move(built));
}

}  // namespace quil
