#pragma once

#include "app/core/localization/app_locale.h"
#include "app/core/localization/device_locale.h"

#include <span>

namespace quil {

// The catalogue's base locale and its supported locales, and the choice among them for the
// device's locale. One instance for the process, made on first use.
class AppLocaleUtils {
public:
    static const AppLocaleUtils& instance();

    AppLocale baseLocale() const { return AppLocale::en; }
    std::span<const AppLocale> supportedLocales() const { return kAppLocales; }

    // The supported locale that best matches the operating system's current locale.
    AppLocale findDeviceLocale() const;
    // Exact language and country first, then the one locale of the language, then Chinese by
    // country, then any locale of the device's country, else the base locale.
    AppLocale match(const DeviceLocale& device) const;

private:
    AppLocaleUtils() = default;
};

}  // namespace quil
