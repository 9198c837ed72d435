#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <memory>
#include <optional>

namespace quil {

class Translations;

// The locales of the translation catalogue, in the order the device-locale matching walks them.
// A value's name ("ptBr") is also how the preference "locale" stores it.
enum class AppLocale { en, ar, es, fa, fr, id, ptBr, ru, tr, zhCn, zhTw };

inline constexpr std::array kAppLocales{
    AppLocale::en,   AppLocale::ar, AppLocale::es, AppLocale::fa,   AppLocale::fr,  AppLocale::id,
    AppLocale::ptBr, AppLocale::ru, AppLocale::tr, AppLocale::zhCn, AppLocale::zhTw,
};

QString appLocaleName(AppLocale locale);
// "AppLocale." and the value's name, e.g. "AppLocale.ptBr".
QString toString(AppLocale locale);
QString languageCode(AppLocale locale);
// No locale of the catalogue names a script; kept so matching reads like the platform's locales.
std::optional<QString> scriptCode(AppLocale locale);
std::optional<QString> countryCode(AppLocale locale);
// The value with exactly this name (case-sensitive), or none.
std::optional<AppLocale> appLocaleByName(QStringView name);

// A new translation root for the locale. English is built at once; a translated locale's root is
// made when first asked for, and a locale without a table of its own reads English throughout.
QCoro::Task<std::unique_ptr<Translations>> buildTranslations(AppLocale locale);

}  // namespace quil
