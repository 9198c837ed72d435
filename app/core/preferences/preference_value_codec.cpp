/*
 * Holds the codec's non-template text helpers for numbers and lists.
 */
#include "app/core/preferences/preference_value_codec.h"

#include <QLocale>

#include <cmath>

namespace quil {

QString PreferenceValueCodec::formatDouble(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 1060 gains ".0"; "1e+21", "inf" and "nan" stay as they are.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

QStringList PreferenceValueCodec::splitList(const QString& text) {
    // split would return one empty item here.
    if (text.isEmpty()) {
        return {};
    }
    return text.split(kListSeparator);
}

}  // namespace quil
