/*
 * Checks the text form of sizes and points, two numbers joined by a comma, in both directions.
 * Whole numbers are written with ".0", and reading accepts spaces but refuses missing, non-numeric
 * and non-finite parts.
 */
#include "app/core/preferences/geometry_text.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(GeometryTextTest, WritesShortestNumbersWithAWholeMark) {
    EXPECT_EQ(GeometryText::fromSize(QSizeF(1060, 760)), QStringLiteral("1060.0,760.0"));
    EXPECT_EQ(GeometryText::fromPoint(QPointF(0.1, -1e-7)), QStringLiteral("0.1,-1e-07"));
    // A third has no finite decimal form, so enough digits must be written to read it back.
    for (const QPointF& point : {QPointF(0.1, 1.0 / 3), QPointF(-1e21, 123456.789)}) {
        EXPECT_EQ(GeometryText::toPoint(GeometryText::fromPoint(point)), point);
    }
}

TEST(GeometryTextTest, ParsesTwoFiniteNumbers) {
    EXPECT_EQ(GeometryText::toSize(QStringLiteral(" 1.5 , 2 ")), QSizeF(1.5, 2));
    EXPECT_EQ(GeometryText::toSize(QStringLiteral("1,2,3")), QSizeF(1, 2)) << "pieces after the second are ignored";
    for (const char* text : {"800", "800,wide", "nan,600", "1,inf", "", ","}) {
        EXPECT_THROW(GeometryText::toSize(QString::fromLatin1(text)), FormatException) << text;
    }
}

}  // namespace
}  // namespace quil
