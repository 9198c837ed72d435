#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/utils/url_launcher.h"

#include <QStringList>

namespace quil::test {

// A browser that records every address it is asked to open. Every launch waits on `reply`, which
// stays open until the test completes it, so a caller that awaited the launch would stall.
class RecordingUrlLauncher final : public UrlLauncher {
public:
    bool canLaunch(const QString&) override { return true; }
    QCoro::Task<bool> launch(const QString& address) override {
        launched << address;
        const SharedFuture<bool> answer = reply.future();
        co_return co_await answer;
    }

    QStringList launched;
    Completer<bool> reply;
};

}  // namespace quil::test
