/*
 * Checks that launching an address answers with a plain bool and leaves the right log line,
 * whatever the platform's launcher does. A fake launcher plays one behaviour per case, and the
 * captured log tells apart the failures that all return false.
 */
#include "app/core/utils/uri_utils.h"

#include "app/core/error/app_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class FakeLauncher : public UrlLauncher {
public:
    enum class Behaviour { opens, refuses, cannot, throws };
    Behaviour behaviour = Behaviour::opens;
    QStringList launched;

    // The throwing behaviour fails here, before launch() is reached, and it throws straight from
    // the call, not out of a task.
    bool canLaunch(const QString&) override {
        if (behaviour == Behaviour::throws) {
            throw StateError(QStringLiteral("no opener"));
        }
        return behaviour != Behaviour::cannot;
    }
    // A refusing launcher passes canLaunch() and answers false only here, unlike one that cannot
    // launch at all.
    QCoro::Task<bool> launch(const QString& address) override {
        launched << address;
        co_return behaviour == Behaviour::opens;
    }
};

TEST(UriUtilsTest, TryLaunchGivesThePlatformsAnswerAndNeverThrows) {
    struct Case {
        FakeLauncher::Behaviour behaviour;
        bool result;
        const char* logged;
    };
    // A refusal is expected to show the same debug line as a success, because the launch was
    // tried. The other two failures must each leave a warning of their own.
    const Case cases[] = {
        {FakeLauncher::Behaviour::opens, true, "Debug|UriUtils|launching [https://a.example]"},
        {FakeLauncher::Behaviour::refuses, false, "Debug|UriUtils|launching [https://a.example]"},
        {FakeLauncher::Behaviour::cannot, false, "Warning|UriUtils|can't launch [https://a.example]"},
        {FakeLauncher::Behaviour::throws, false, "Warning|UriUtils|error launching [https://a.example]"},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the launch to see its lines. A fresh one for each case
        // keeps an earlier case's line from satisfying a later check.
        test::LogCapture logs;
        FakeLauncher launcher;
        launcher.behaviour = c.behaviour;
        EXPECT_EQ(test::runTask(UriUtils::tryLaunch(QStringLiteral("https://a.example"), launcher)), c.result);
        EXPECT_TRUE(logs.lines().contains(QString::fromUtf8(c.logged))) << logs.lines().join(QLatin1Char('\n')).toStdString();
    }
}

}  // namespace
}  // namespace quil
