/*
 * Settles the locale once, in the constructor, from the stored text or the device. build is static
 * and touches no member, since it runs while m_state is still being initialised.
 */
#include "app/core/localization/locale_preferences.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("LocalePreferences"));
}

}  // namespace

LocalePreferences::LocalePreferences(const std::optional<QString>& stored,
                                     const std::function<AppLocale()>& deviceLocale)
    : m_state(build(stored, deviceLocale)) {}

AppLocale LocalePreferences::build(const std::optional<QString>& stored,
                                   const std::function<AppLocale()>& deviceLocale) {
    if (!stored) {
        return deviceLocale();
    }
    // The bare language is accepted for Chinese only, and means simplified Chinese.
    if (*stored == u"zh") {
        return AppLocale::zhCn;
    }
    // The stored text must be the value's own name: "ptBr" is found, while "pt_BR" is logged and
    // becomes English.
    if (const auto locale = appLocaleByName(*stored)) {
        return *locale;
    }
    logger().error(QStringLiteral("error setting locale: [") + *stored + u']',
                   ErrorPtr::make(ArgumentError(
                       QStringLiteral("No AppLocale value named \"%1\"").arg(*stored))));
    return AppLocale::en;
}

}  // namespace quil
