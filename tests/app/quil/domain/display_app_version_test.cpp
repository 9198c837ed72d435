#include "app/quil/domain/display_app_version.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(DisplayAppVersionTest, DropsTheBuildAndTheZeroPatchOfZeroVersions) {
    const struct {
        const char* version;
        const char* display;
    } cases[] = {
        {"1.4.2+57", "1.4.2"},
        {"1.4.2", "1.4.2"},
        {"0.9.0", "0.9"},
        {"0.9.0+12", "0.9"},
        {"0.9.1", "0.9.1"},
        {"1.0.0", "1.0.0"},        // only 0.x versions lose their ".0"
        {"0.10.0", "0.10"},
        {"0.9.0.0", "0.9.0.0"},    // the pattern is the whole text
        {"1.2+3+4", "1.2"},        // up to the first "+"
        {"+57", ""},
        {"", ""},
        {"0.٩.0", "0.٩.0"},       // other digits than ASCII are no digits here
    };
    for (const auto& row : cases) {
        EXPECT_EQ(displayAppVersion(QString::fromUtf8(row.version)), QString::fromUtf8(row.display)) << row.version;
    }
}

TEST(DisplayAppVersionTest, ComparesVersionsAsNumbers) {
    const struct {
        const char* candidate;
        const char* installed;
        bool newer;
    } cases[] = {
        {"1.4.2", "1.4.2+57", false},  // the build suffix is not part of the version
        {"1.4.3", "1.4.2+57", true},
        {"1.4.10", "1.4.9", true},     // numbers, not texts
        {"1.4.9", "1.4.10", false},
        {"0.9.1", "0.9.0", true},
        {"0.9.0", "0.9.0", false},
        {"0.9.0", "0.9.1", false},
        {"0.9", "0.9.0", false},       // a missing patch counts as 0
        {"1.5", "1.4.9", true},
        {"2.0.0", "1.99.99", true},
        {"1.10.0", "1.9.99", true},    // minor before patch
        {"1.4.2", "1.4.2", false},
        {"1.4.2.1", "1.4.2", false},   // four groups: no parts, never newer
        {"1.4.3", "1.4", true},
        {"1.4.3", "1", false},         // one group on the installed side: no parts
        {"1.4.3", "beta", false},
        {"v1.4.3", "1.4.2", false},
        {"1.4.3 ", "1.4.2", false},
        {"1.4.3\n", "1.4.2", false},   // a trailing line break is not part of a version
        {"1.٤.3", "1.2.3", false},    // Arabic-Indic digits are not digits here
        {"99999999999999999999.0.0", "1.0.0", false},  // beyond any number: no parts
    };
    for (const auto& row : cases) {
        EXPECT_EQ(newerVersion(QString::fromUtf8(row.candidate), QString::fromUtf8(row.installed)), row.newer)
            << row.candidate << " against " << row.installed;
    }
}

}  // namespace
}  // namespace quil
