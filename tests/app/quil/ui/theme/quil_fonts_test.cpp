/*
 * Checks that loading the theme's fonts throws StateError both when the folder holds no font files
 * and when files with the expected names contain another family.
 */
#include "app/quil/ui/theme/quil_fonts.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

TEST(QuilFontsTest, AMissingOrForeignManropeFaceFailsLoudly) {
    QTemporaryDir empty;
    try {
        QuilFonts::load(empty.path(), empty.filePath(QStringLiteral("none.ttf")));
        // FAIL() returns from the test at once, so the second half runs only after the first load
        // has thrown.
        FAIL() << "no error without the font files";
    } catch (const StateError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("Manrope-Regular.ttf"))) << error.message().toStdString();
    }

    QTemporaryDir foreign;
    for (const char* face : {"Manrope-Regular.ttf", "Manrope-Medium.ttf", "Manrope-SemiBold.ttf", "Manrope-Bold.ttf"}) {
        QFile::copy(QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"),
                    foreign.filePath(QString::fromLatin1(face)));
    }
    EXPECT_THROW(QuilFonts::load(foreign.path(), QString()), StateError) << "a file of another family is no Manrope";
}

}  // namespace
}  // namespace quil
