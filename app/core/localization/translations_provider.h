#pragma once

#include "app/core/container/future_provider.h"
#include "app/core/container/provider.h"
#include "app/core/localization/locale_preferences.h"
#include "app/gen/translations.h"

#include <memory>

namespace quil {

// The locale of the run, from the stored "locale" text; a stored value of another kind fails
// the cell with a TypeError instead of being read as a locale.
std::shared_ptr<const LocalePreferences> makeLocalePreferences(CellRef ref);
inline const Provider<std::shared_ptr<const LocalePreferences>> localePreferencesProvider{
    "localePreferencesProvider", &makeLocalePreferences};

// The translation table of the stored locale. Start-up awaits it, so the dialogs and failure
// texts may rely on its loaded value afterwards (`requireTranslations`).
QCoro::Task<std::shared_ptr<const Translations>> loadTranslations(CellRef ref);
inline const FutureProvider<std::shared_ptr<const Translations>> translationsProvider{
    "translationsProvider", &loadTranslations};

}  // namespace quil
