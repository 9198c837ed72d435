/*
 * Maps each catalogue locale to its codes and picks the translation root for it. codesOf is the
 * one table behind the name, language and country functions, and appLocaleByName searches it
 * backwards, so names written out and read in cannot drift apart. A locale added to the
 * enumeration needs a case there and an entry in kAppLocales, or it reads as English and is never
 * found by name.
 */
#include "app/core/localization/app_locale.h"

#include "app/gen/translations.h"

namespace quil {

namespace {

struct LocaleCodes {
    const char16_t* name;
    const char16_t* language;
    const char16_t* country;  // null when the locale names no country
};

LocaleCodes codesOf(AppLocale locale) {
    switch (locale) {
    case AppLocale::en: return {u"en", u"en", nullptr};
    case AppLocale::ar: return {u"ar", u"ar", nullptr};
    case AppLocale::es: return {u"es", u"es", nullptr};
    case AppLocale::fa: return {u"fa", u"fa", nullptr};
    case AppLocale::fr: return {u"fr", u"fr", nullptr};
    case AppLocale::id: return {u"id", u"id", nullptr};
    case AppLocale::ptBr: return {u"ptBr", u"pt", u"BR"};
    case AppLocale::ru: return {u"ru", u"ru", nullptr};
    case AppLocale::tr: return {u"tr", u"tr", nullptr};
    case AppLocale::zhCn: return {u"zhCn", u"zh", u"CN"};
    case AppLocale::zhTw: return {u"zhTw", u"zh", u"TW"};
    }
    return {u"en", u"en", nullptr};
}

}  // namespace

QString appLocaleName(AppLocale locale) {
    return QString::fromUtf16(codesOf(locale).name);
}

QString toString(AppLocale locale) {
    return QStringLiteral("AppLocale.") + appLocaleName(locale);
}

QString languageCode(AppLocale locale) {
    return QString::fromUtf16(codesOf(locale).language);
}

std::optional<QString> scriptCode(AppLocale) {
    return std::nullopt;
}

std::optional<QString> countryCode(AppLocale locale) {
    const char16_t* country = codesOf(locale).country;
    if (country == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf16(country);
}

std::optional<AppLocale> appLocaleByName(QStringView name) {
    for (AppLocale locale : kAppLocales) {
        // Names are compared whole: "ptBr" matches, "pt" and "pt-BR" do not.
        if (name == QStringView(codesOf(locale).name)) {
            return locale;
        }
    }
    return std::nullopt;
}

QCoro::Task<std::unique_ptr<Translations>> buildTranslations(AppLocale locale) {
    if (locale != AppLocale::en) {
        // The root is asked for by the value's name, "ptBr" rather than "pt"; a null answer falls
        // through to the plain Translations below, which reads English.
        if (auto translated = createTranslatedRoot(appLocaleName(locale))) {
            co_return translated;
        }
    }
    co_return std::make_unique<Translations>();
}

}  // namespace quil
