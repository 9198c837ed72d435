#pragma once

#include "app/core/platform/method_call.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/time/clock.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <variant>
#include <vector>

namespace quil::test {

// A scripted native side. Every crossing goes through the same CBOR encoding as in the app, so a
// text sent where bytes belong, or a double where an integer belongs, shows in the test.
// Per channel and method it answers by script; a method without a script has no handler, as on a
// host that does not know it. Scripts given one after another answer successive calls in order;
// the last one stays for every later call. Calls to the app and events go through NativeEndpoint.
class FakeNativeHost final : public NativeEndpoint {
public:
    struct LoggedCall {
        QString channel;
        QString method;
        nlohmann::ordered_json arguments;
    };

    // Makes an answer from the call's arguments, for a native side whose reply depends on them;
    // a PlatformException it throws is answered as the error.
    using Responder = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

    explicit FakeNativeHost(Scheduler& scheduler);

    void answer(const QString& channel, const QString& method, nlohmann::ordered_json value,
                Duration delay = Duration(0));
    void fail(const QString& channel, const QString& method, PlatformException error,
              Duration delay = Duration(0));
    // Drops every script of the method, including the one that stays; until scripted again the
    // method has no handler.
    void forget(const QString& channel, const QString& method);
    void respond(const QString& channel, const QString& method, Responder responder);
    void leaveUnhandled(const QString& channel, const QString& method);
    void neverAnswer(const QString& channel, const QString& method);
    // Answers "listen" and "cancel" of an event channel, so the app can subscribe to its events.
    void acceptListeners(const QString& channel);

    std::vector<LoggedCall> calls() const { return m_calls; }
    std::vector<LoggedCall> calls(const QString& channel, const QString& method) const;
    // Whether the app's last word on this event channel was "listen".
    bool isListening(const QString& channel) const;

protected:
    void serve(const QString& channel, ChannelBytes message, BinaryReply reply) override;

private:
    struct Unhandled {};
    struct Silent {};
    struct Script {
        std::variant<nlohmann::ordered_json, PlatformException, Unhandled, Silent, Responder> outcome;
        Duration delay{0};
    };

    void add(const QString& channel, const QString& method, Script script);
    std::optional<Script> next(const QString& channel, const QString& method);

    Scheduler& m_scheduler;
    std::map<std::pair<QString, QString>, std::deque<Script>> m_scripts;
    std::vector<LoggedCall> m_calls;
    std::vector<Timer> m_delayed;
};

}  // namespace quil::test
