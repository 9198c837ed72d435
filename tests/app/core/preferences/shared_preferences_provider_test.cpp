/*
 * Loads the preference file through sharedPreferencesProvider, with the application directories
 * pointed at a temporary folder. Each test writes the file first and builds the container after
 * it, then waits on the provider's future for the store or the error.
 */
#include "app/core/preferences/shared_preferences_provider.h"

#include "app/core/directories/app_directories.h"

#include "tests/support/async_test_util.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

using test::LogCapture;

// A container whose application-support folder is a temp folder of the test.
class SharedPreferencesProviderTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath(QString::fromLatin1(kPreferencesFileName)); }

    // A failed ASSERT returns from this helper only, not from the test. The file is closed when
    // the helper ends, so its bytes are on hand before a container reads them.
    void writePreferences(const QByteArray& bytes) const {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    ContainerOptions options() const {
        return {.overrides = {appDirectoriesProvider.overrideWithValue({m_dir.path(), m_dir.path(), m_dir.path()})}};
    }

    QTemporaryDir m_dir;
};

TEST_F(SharedPreferencesProviderTest, LoadsThePreferenceFile) {
    writePreferences(R"({"int": {"preferences_version": 1}})");
    LogCapture capture;
    Container container(options());
    auto store = test::waitReady(container.future(sharedPreferencesProvider));
    EXPECT_EQ(store->get(QStringLiteral("preferences_version")), PreferenceValue(qint64(1)));
    EXPECT_EQ(capture.lines(), QStringList{QStringLiteral("Debug|preferences|initializing preferences")});
}

TEST_F(SharedPreferencesProviderTest, UnreadableFileFailsTheCellWithItsError) {
    writePreferences("{ broken");
    LogCapture capture;
    Container container(options());
    EXPECT_THROW(test::waitReady(container.future(sharedPreferencesProvider)), FormatException);

    const auto records = capture.records();
    // The first record is the line logged when loading starts; the error follows as the second.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(records[1].message, QStringLiteral("error initializing preferences"));
    ASSERT_TRUE(records[1].error);
    EXPECT_EQ(records[1].error->kindName(), "FormatException");
    EXPECT_TRUE(records[1].trace.empty());
    // "{ broken" is 8 bytes long, so an unchanged size shows that the failed load neither emptied
    // nor replaced the file.
    EXPECT_EQ(QFile(path()).size(), 8) << "the damaged file is left for the user";
}

}  // namespace
}  // namespace quil
