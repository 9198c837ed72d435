/*
 * Turns a JSON number into text: integers go straight through Qt, while a real is first printed in
 * its shortest scientific form and its digits are then laid out again around the decimal point.
 * The second step only moves digits and adds zeros, so nothing is rounded twice.
 */
#include "app/quil/domain/black_box_number.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string>

namespace quil {

namespace {

// Positional notation covers decimal exponents in [kLowestPositional, kHighestPositional).
constexpr int kLowestPositional = -6;
constexpr int kHighestPositional = 21;

QString realText(double value) {
    // The shortest round-trip digits, in scientific form: "-1.2345e+03".
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, written.ptr);
    const auto exponentAt = scientific.find('e');
    const bool negative = scientific.front() == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < exponentAt; ++i) {
        if (scientific[i] != '.') {
            digits += scientific[i];
        }
    }
    const int exponent = std::atoi(scientific.c_str() + exponentAt + 1);
    const int count = int(digits.size());
    // Where the decimal point falls, counted in digits from the left.
    const int point = exponent + 1;

    std::string out = negative ? "-" : "";
    if (exponent < kLowestPositional || exponent >= kHighestPositional) {
        out += digits.front();
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
    } else if (point >= count) {
        // 1000.0 arrives as "1e+03": one digit, point 4, so three zeros are appended before ".0".
        // Zero has point 1 and gives "0.0".
        out += digits + std::string(std::size_t(point - count), '0') + ".0";
    } else if (point > 0) {
        out += digits.substr(0, std::size_t(point)) + '.' + digits.substr(std::size_t(point));
    } else {
        // 0.00015 arrives as "1.5e-04": point is -3, so three zeros stand between "0." and "15".
        out += "0." + std::string(std::size_t(-point), '0') + digits;
    }
    return QString::fromStdString(out);
}

}  // namespace

QString blackBoxNumberText(const nlohmann::ordered_json& number) {
    // The JSON library counts an unsigned value as an integer too, so this test comes first; read
    // as int64_t, a value above that type's maximum would come out wrong.
    if (number.is_number_unsigned()) {
        return QString::number(number.get<std::uint64_t>());
    }
    if (number.is_number_integer()) {
        return QString::number(number.get<std::int64_t>());
    }
    return realText(number.get<double>());
}

}  // namespace quil
