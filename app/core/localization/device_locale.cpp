/*
 * Reads a locale name into the language, script and country that the catalogue is matched against.
 * fromEnvironment hands the first non-empty variable to parse, which cuts the name at its codeset
 * or modifier, splits the rest on hyphens and underscores, and tells the later parts apart by
 * length and kind of character. A later part that fits neither script nor country is skipped, and
 * an unusable language gives "und".
 */
#include "app/core/localization/device_locale.h"

#include <QHash>
#include <QRegularExpression>

namespace quil {

namespace {

// Deprecated codes the platform's locale object replaces before anyone sees them.
QString currentLanguage(const QString& language) {
    static const QHash<QString, QString> replaced{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return replaced.value(language, language);
}

QString currentRegion(const QString& region) {
    static const QHash<QString, QString> replaced{
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    return replaced.value(region, region);
}

// Empty text gives true here and in allDigits; parse checks the length beside each call.
bool allLetters(QStringView text) {
    for (QChar c : text) {
        // isLetter also accepts letters beyond ASCII, so the range is checked too.
        if (c.unicode() > 0x7F || !c.isLetter()) {
            return false;
        }
    }
    return true;
}

bool allDigits(QStringView text) {
    for (QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

}  // namespace

DeviceLocale DeviceLocale::parse(QStringView name) {
    // The codeset (".UTF-8") and modifier ("@euro") say nothing about language or country.
    const qsizetype end = [&] {
        for (qsizetype i = 0; i < name.size(); ++i) {
            if (name[i] == u'.' || name[i] == u'@') {
                return i;
            }
        }
        return name.size();
    }();
    const QStringList parts =
        name.left(end).toString().split(QRegularExpression(QStringLiteral("[-_]")));

    DeviceLocale locale{QStringLiteral("und"), std::nullopt, std::nullopt};
    // The split yields one empty part even for an empty name, so first() has something to read.
    const QString& language = parts.first();
    // "C" and "POSIX" fail on length, one and five letters, and leave before any country is read.
    if ((language.size() != 2 && language.size() != 3) || !allLetters(language)) {
        return locale;
    }
    locale.languageCode = currentLanguage(language.toLower());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        // A script counts only before the country, and the first of each kind wins. "zh_hant_tw"
        // gives "Hant" and "TW"; "es-419" takes its three digits as the country.
        if (part.size() == 4 && allLetters(part) && !locale.scriptCode && !locale.countryCode) {
            locale.scriptCode = part.left(1).toUpper() + part.mid(1).toLower();
        } else if (((part.size() == 2 && allLetters(part)) || (part.size() == 3 && allDigits(part))) &&
                   !locale.countryCode) {
            locale.countryCode = currentRegion(part.toUpper());
        }
    }
    return locale;
}

DeviceLocale DeviceLocale::fromEnvironment() {
    return fromEnvironment([](const char* name) { return qEnvironmentVariable(name); });
}

DeviceLocale DeviceLocale::fromEnvironment(const std::function<QString(const char* name)>& variable) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = variable(name);
        if (!value.isEmpty()) {
            return parse(value);
        }
    }
    return parse(QStringView());
}

}  // namespace quil
