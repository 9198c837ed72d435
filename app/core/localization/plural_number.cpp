/*
 * Gives a count as a double for the plural rules and as text.
 */
#include "app/core/localization/plural_number.h"

#include <QLocale>

namespace quil {

double PluralNumber::value() const {
    if (const auto* integer = std::get_if<long long>(&m_value)) {
        // Beyond 2^53 the double may be rounded, while toString keeps the integer's digits.
        return static_cast<double>(*integer);
    }
    return std::get<double>(m_value);
}

QString PluralNumber::toString() const {
    if (const auto* integer = std::get_if<long long>(&m_value)) {
        return QString::number(*integer);
    }
    // Format 'f' avoids an exponent, so digits after the point can be counted: 0.0000001, not
    // 1e-07.
    return QString::number(std::get<double>(m_value), 'f', QLocale::FloatingPointShortest);
}

}  // namespace quil
