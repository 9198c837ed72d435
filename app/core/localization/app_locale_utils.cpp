/*
 * Matches a device locale to the catalogue by going from the strictest test to the loosest and
 * returning at the first that holds. Where several locales would do, the order of kAppLocales
 * decides.
 */
#include "app/core/localization/app_locale_utils.h"

#include <vector>

namespace quil {

const AppLocaleUtils& AppLocaleUtils::instance() {
    static const AppLocaleUtils utils;
    return utils;
}

AppLocale AppLocaleUtils::findDeviceLocale() const {
    return match(DeviceLocale::fromEnvironment());
}

AppLocale AppLocaleUtils::match(const DeviceLocale& device) const {
    // The exact comparison leaves out the script, so a device that names one goes straight to the
    // candidates: zh-Hant-TW finds zhCn and zhTw, and its country then picks zhTw.
    if (!device.scriptCode) {
        for (AppLocale locale : supportedLocales()) {
            if (languageCode(locale) == device.languageCode && countryCode(locale) == device.countryCode) {
                return locale;
            }
        }
    }

    std::vector<AppLocale> candidates;
    for (AppLocale locale : supportedLocales()) {
        if (languageCode(locale) == device.languageCode) {
            candidates.push_back(locale);
        }
    }
    // pt_PT ends here with ptBr, the one Portuguese locale.
    if (candidates.size() == 1) {
        return candidates.front();
    }
    if (candidates.empty()) {
        // An absent country matches the first locale that names none, which is the base locale.
        for (AppLocale locale : supportedLocales()) {
            if (countryCode(locale) == device.countryCode) {
                return locale;
            }
        }
        return baseLocale();
    }
    if (device.countryCode) {
        for (AppLocale locale : candidates) {
            if (countryCode(locale) == device.countryCode) {
                return locale;
            }
        }
    }
    // zh_HK matches neither country and gives zhCn, the first Chinese locale in the list.
    return candidates.front();
}

}  // namespace quil
