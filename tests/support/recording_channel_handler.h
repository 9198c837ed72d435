#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/platform/platform_exception.h"
#include "host/native_channel_handler.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quil::test {

// Stands in front of a real native handler: records every call the app makes on the channel and
// lets the test put other outcomes in the way, one call at a time (an answer, a PlatformException
// or a hold until the test completes it). Calls without a queued outcome reach the real handler.
class RecordingChannelHandler final : public host::NativeChannelHandler {
public:
    using Json = nlohmann::ordered_json;
    struct Call {
        QString method;
        Json arguments;
    };
    using Outcome = std::variant<Json, PlatformException, Completer<Json>>;

    // What the test reads and scripts; shared with the handler the native host owns.
    struct Script {
        std::vector<Call> calls;
        std::map<QString, std::deque<Outcome>> outcomes;

        void answer(const QString& method, Json value) { outcomes[method].emplace_back(std::move(value)); }
        void fail(const QString& method, const QString& code = QStringLiteral("FAILED")) {
            outcomes[method].emplace_back(PlatformException(code));
        }
        // The call waits until the test completes the returned completer.
        Completer<Json> hold(const QString& method) {
            Completer<Json> held;
            outcomes[method].emplace_back(held);
            return held;
        }
        // The calls of `method`'s arguments, oldest first.
        std::vector<Json> argumentsOf(const QString& method) const {
            std::vector<Json> found;
            for (const Call& call : calls) {
                if (call.method == method) {
                    found.push_back(call.arguments);
                }
            }
            return found;
        }
        std::vector<QString> methods() const {
            std::vector<QString> found;
            for (const Call& call : calls) {
                found.push_back(call.method);
            }
            return found;
        }
    };

    RecordingChannelHandler(std::unique_ptr<host::NativeChannelHandler> inner, std::shared_ptr<Script> script)
        : m_inner(std::move(inner)), m_script(std::move(script)) {}

    QString channel() const override { return m_inner->channel(); }

    QCoro::Task<Json> handle(MethodCall call) override {
        m_script->calls.push_back({call.method, call.arguments});
        auto queued = m_script->outcomes.find(call.method);
        if (queued == m_script->outcomes.end() || queued->second.empty()) {
            co_return co_await m_inner->handle(std::move(call));
        }
        Outcome outcome = std::move(queued->second.front());
        queued->second.pop_front();
        if (auto* error = std::get_if<PlatformException>(&outcome)) {
            throw *error;
        }
        if (auto* held = std::get_if<Completer<Json>>(&outcome)) {
            const SharedFuture<Json> answer = held->future();
            co_return co_await answer;
        }
        co_return std::get<Json>(outcome);
    }

private:
    std::unique_ptr<host::NativeChannelHandler> m_inner;
    std::shared_ptr<Script> m_script;
};

}  // namespace quil::test
