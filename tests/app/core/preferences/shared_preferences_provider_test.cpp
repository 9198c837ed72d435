#include "app/core/preferences/shared_preferences_provider.h"

#include "tests/support/async_test_util.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace quil {
namespace {

using test::LogCapture;

// Points the application-support folder into a temp folder for one test.
class SharedPreferencesProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
    }
    void TearDown() override {
        if (m_previous.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", m_previous);
        }
    }

    static void writePreferences(const QByteArray& bytes) {
        const QString path = sharedPreferencesPath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir m_dir;
    QByteArray m_previous;
};

TEST_F(SharedPreferencesProviderTest, LoadsThePreferenceFile) {
    ASSERT_TRUE(sharedPreferencesPath().startsWith(m_dir.path()));
    writePreferences(R"({"int": {"preferences_version": 1}})");
    LogCapture capture;
    Container container;
    auto store = test::waitReady(container.future(sharedPreferencesProvider));
    EXPECT_EQ(store->get(QStringLiteral("preferences_version")), PreferenceValue(qint64(1)));
    EXPECT_EQ(capture.lines(), QStringList{QStringLiteral("Debug|preferences|initializing preferences")});
}

TEST_F(SharedPreferencesProviderTest, UnreadableFileFailsTheCellWithItsError) {
    writePreferences("{ broken");
    LogCapture capture;
    Container container;
    EXPECT_THROW(test::waitReady(container.future(sharedPreferencesProvider)), FormatException);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(records[1].message, QStringLiteral("error initializing preferences"));
    ASSERT_TRUE(records[1].error);
    EXPECT_EQ(records[1].error->kindName(), "FormatException");
    EXPECT_TRUE(records[1].trace.empty());
}

}  // namespace
}  // namespace quil
