/*
 * Checks the logger controller through its three stages and under several threads. The first stage
 * has no file, the second adds one while records of every level still pass, and the third raises
 * the threshold to info. Since the sink and the threshold are global, the fixture saves them
 * before each test and puts them back afterwards.
 */
#include "app/core/logging/logger_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

// The controller is process-wide: each test puts the output it found back.
class LoggerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Setting a sink returns the one before it. The current sink is therefore read by swapping
        // in null, and the next line puts it back at once.
        m_previous = LogOutput::setSink(nullptr);
        LogOutput::setSink(m_previous);
        m_threshold = LogOutput::threshold();
    }
    void TearDown() override {
        LogOutput::setSink(std::move(m_previous));
        LogOutput::setThreshold(m_threshold);
    }

    static QString fileText(const QString& path) {
        // Debug and info lines may still be waiting in a buffer, so they are flushed before the
        // file is read.
        LoggerController::flushAll();
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir dir;

private:
    LogOutput::Sink m_previous;
    LogLevel m_threshold = LogLevel::all;
};

TEST_F(LoggerControllerTest, TheThreeStagesSetTheOutputsAndTheThreshold) {
    const auto path = dir.filePath(QStringLiteral("app.log"));
    const auto& logger = Logger::get(QStringLiteral("bootstrap"));

    LoggerController::preInit();
    EXPECT_EQ(LogOutput::threshold(), LogLevel::all);
    // Logged before there is a file; the check further down makes sure that it does not turn up
    // there later.
    logger.debug(QStringLiteral("console only"));

    LoggerController::init(path);
    ASSERT_NE(LoggerController::instance(), nullptr);
    logger.debug(QStringLiteral("early detail"));
    EXPECT_TRUE(fileText(path).endsWith(QStringLiteral("- [D] bootstrap: early detail\n")));

    LoggerController::postInit();
    EXPECT_EQ(LogOutput::threshold(), LogLevel::info);
    // The same call reached the file before postInit and is now below the threshold.
    logger.debug(QStringLiteral("dropped"));
    logger.info(QStringLiteral("kept"));
    const auto text = fileText(path);
    EXPECT_FALSE(text.contains(QStringLiteral("console only")));
    EXPECT_FALSE(text.contains(QStringLiteral("dropped")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("- [I] bootstrap: kept\n")));
}

TEST_F(LoggerControllerTest, RecordsFromManyThreadsArriveWhole) {
    const auto path = dir.filePath(QStringLiteral("app.log"));
    LoggerController::init(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t]() {
            for (int i = 0; i < 25; ++i) {
                Logger::get(QStringLiteral("worker%1").arg(t)).info(QStringLiteral("line %1").arg(i));
            }
        });
    }
    for (auto& thread : threads) {
        // All writers must be done before the file is read, or the count could fall short.
        thread.join();
    }
    const auto lines = fileText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // 4 threads with 25 records each. Records mixed into each other would break the count or the
    // pattern checked below.
    ASSERT_EQ(lines.size(), 100);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.contains(QStringLiteral(" - [I] worker"))) << line.toStdString();
    }
}

}  // namespace
}  // namespace quil
