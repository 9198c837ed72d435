/*
 * Feeds ManualIosUpdateBackend version and build texts through a reader that answers at once, and
 * compares what it makes of them. The backend calls the reader on every request and turns the
 * build text into a number, or refuses the pair with one error for both fields. After dispose it
 * refuses before it reads.
 */
#include "app/quil/data/manual_ios_update_backend.h"

#include "app/core/error/app_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

QCoro::Task<AppInfoEntity> readyInfo(AppInfoEntity info) {
    co_return info;
}

// The installed app as "code version", or the error's kind and text.
std::string installedOf(const ManualIosUpdateBackend& backend) {
    try {
        const InstalledApp app = test::runTask(backend.installed());
        return std::to_string(app.code) + " " + app.version.toStdString();
    } catch (const AppError& error) {
        return error.toString().toStdString();
    }
}

TEST(ManualIosUpdateBackendTest, ReadsTheInstalledVersionAndBuild) {
    const std::string invalid = "FormatException: Invalid installed version";
    // The build must consist of ASCII digits alone: a sign, a space, a line break or a hex prefix
    // is refused, while leading zeros are dropped, so "000123" gives 123. Eighteen nines fit a
    // signed 64-bit number, nineteen do not. A version may have 1 to 40 characters.
    const struct {
        const char* version;
        const char* build;
        std::string expected;
    } cases[] = {
        {"1.4.2", "57", "57 1.4.2"},
        {"1.4.2+57", "0", "0 1.4.2+57"},
        {"1.4.2", "000123", "123 1.4.2"},
        {"1.4.2", "999999999999999999", "999999999999999999 1.4.2"},
        {"1.4.2", "", invalid},
        {"1.4.2", "-1", invalid},
        {"1.4.2", "+5", invalid},
        {"1.4.2", " 5", invalid},
        {"1.4.2", "5\n", invalid},
        {"1.4.2", "5.0", invalid},
        {"1.4.2", "0x10", invalid},
        {"1.4.2", "٥٧", invalid},  // Arabic-Indic digits
        {"1.4.2", "9999999999999999999", invalid},
        {"", "57", invalid},
        {"1234567890123456789012345678901234567890", "57", "57 1234567890123456789012345678901234567890"},
        {"12345678901234567890123456789012345678901", "57", invalid},
    };
    for (const auto& row : cases) {
        // Read as UTF-8 so that the Arabic-Indic digits arrive as digits and not as broken text.
        const AppInfoEntity info{.version = QString::fromUtf8(row.version), .buildNumber = QString::fromUtf8(row.build)};
        const ManualIosUpdateBackend backend([info]() { return readyInfo(info); });
        EXPECT_EQ(installedOf(backend), row.expected) << row.version << " / " << row.build;
    }
}

TEST(ManualIosUpdateBackendTest, ADisposedBackendReadsNothing) {
    int reads = 0;
    ManualIosUpdateBackend backend([&reads]() {
        ++reads;
        return readyInfo(AppInfoEntity{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")});
    });
    EXPECT_EQ(installedOf(backend), "1 1.0.0");
    EXPECT_EQ(installedOf(backend), "1 1.0.0") << "read again each time";
    backend.dispose();
    EXPECT_TRUE(backend.isDisposed());
    EXPECT_EQ(installedOf(backend), "StateError: Update backend is disposed");
    // Two reads for the two calls before dispose; the third call never reached the reader.
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace quil
