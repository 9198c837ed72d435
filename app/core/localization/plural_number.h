#pragma once

#include <QString>

#include <concepts>
#include <variant>

namespace quil {

// The count of a plural text: an integer or a real number, kept apart because the plural rules
// and the text form depend on which it is (1.5 is neither one nor other integer form).
class PluralNumber {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    PluralNumber(T value) : m_value(static_cast<long long>(value)) {}
    PluralNumber(double value) : m_value(value) {}

    bool isInteger() const { return std::holds_alternative<long long>(m_value); }
    double value() const;
    // The number's default text form: integers in decimal, reals in their shortest exact form.
    QString toString() const;

private:
    std::variant<long long, double> m_value;
};

}  // namespace quil
