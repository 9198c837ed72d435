#pragma once

#include "app/core/localization/app_locale.h"

#include <QString>

#include <functional>
#include <optional>

namespace quil {

// The catalogue's locale for the whole run: the stored preference "locale" when it holds a text,
// else the device's locale. Nothing in the app writes the preference and nothing changes the
// state once built; the container cell that owns this object keeps it for the run.
class LocalePreferences {
public:
    static constexpr const char* kPreferenceKey = "locale";

    // `stored` is the text under "locale", absent when nothing is stored; a stored value of another
    // type is the preference store's error and fails the cell before this is built.
    // `deviceLocale` is asked only when nothing is stored.
    LocalePreferences(const std::optional<QString>& stored,
                      const std::function<AppLocale()>& deviceLocale);

    AppLocale state() const { return m_state; }

    // An unknown stored name is logged and gives English, not the device locale: a value someone
    // put there on purpose should not be silently replaced by a guess.
    static AppLocale build(const std::optional<QString>& stored,
                           const std::function<AppLocale()>& deviceLocale);

private:
    AppLocale m_state;
};

}  // namespace quil
