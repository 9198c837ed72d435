#include "app/quil/domain/black_box_number.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

struct NumberCase {
    const char* json;  // as the reply wrote it
    const char* text;
};

TEST(BlackBoxNumberTest, WritesEachNumberInItsOneTextForm) {
    const NumberCase cases[] = {
        // Integers given in plain decimal stay as written, across the whole 64-bit range.
        {"0", "0"},
        {"42", "42"},
        {"-17", "-17"},
        {"100000", "100000"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        // Reals: the shortest digits that read back, ".0" after a whole value.
        {"12.0", "12.0"},
        {"0.1", "0.1"},
        {"35.5", "35.5"},
        {"-2.25", "-2.25"},
        {"1e3", "1000.0"},
        {"2.5E+2", "250.0"},
        {"0.0", "0.0"},
        {"-0.0", "-0.0"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1e16", "10000000000000000.0"},
        {"123456789012345678901", "123456789012345680000.0"},  // past 64 bits: read as a real
        {"0.000001", "0.000001"},
        {"0.0000012345", "0.0000012345"},
        // Outside 1e-6 .. 1e21 an exponent keeps the text short.
        {"1e21", "1e+21"},
        {"1.5e-7", "1.5e-7"},
        {"-4.25e30", "-4.25e+30"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.json);
        const Json number = Json::parse(row.json);
        const QString text = blackBoxNumberText(number);
        EXPECT_EQ(text, QString::fromLatin1(row.text));
        // Whatever the form, it reads back to the same value and kind.
        const Json back = Json::parse(text.toStdString());
        EXPECT_EQ(back.type(), number.type());
        EXPECT_EQ(back, number);
    }
}

}  // namespace
}  // namespace quil
