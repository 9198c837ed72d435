/*
 * Plays the native side of the app's method channels from queued scripts. The scripting methods
 * store `Script` entries per channel and method; `serve` decodes each crossing, logs it, takes the
 * next script and replies with a value, an error, no handler or nothing at all. A reply goes out
 * inside the call or, with a delay, from a timer on the scheduler. The log is never trimmed, and
 * `calls` and `isListening` work from it.
 */
#include "tests/support/fake_native_host.h"

#include "app/core/platform/method_codec.h"

namespace quil::test {

FakeNativeHost::FakeNativeHost(Scheduler& scheduler) : m_scheduler(scheduler) {}

void FakeNativeHost::add(const QString& channel, const QString& method, Script script) {
    m_scripts[{channel, method}].push_back(std::move(script));
}

void FakeNativeHost::answer(const QString& channel, const QString& method,
                            nlohmann::ordered_json value, Duration delay) {
    add(channel, method, Script{std::move(value), delay});
}

void FakeNativeHost::fail(const QString& channel, const QString& method, PlatformException error,
                          Duration delay) {
    add(channel, method, Script{std::move(error), delay});
}

void FakeNativeHost::forget(const QString& channel, const QString& method) {
    m_scripts.erase({channel, method});
}

void FakeNativeHost::respond(const QString& channel, const QString& method, Responder responder) {
    add(channel, method, Script{std::move(responder)});
}

void FakeNativeHost::leaveUnhandled(const QString& channel, const QString& method) {
    add(channel, method, Script{Unhandled{}});
}

void FakeNativeHost::neverAnswer(const QString& channel, const QString& method) {
    add(channel, method, Script{Silent{}});
}

void FakeNativeHost::acceptListeners(const QString& channel) {
    // A null value is still a success reply, unlike leaving the method unhandled.
    answer(channel, QStringLiteral("listen"), nullptr);
    answer(channel, QStringLiteral("cancel"), nullptr);
}

std::vector<FakeNativeHost::LoggedCall> FakeNativeHost::calls(const QString& channel,
                                                              const QString& method) const {
    std::vector<LoggedCall> out;
    for (const auto& call : m_calls) {
        if (call.channel == channel && call.method == method) {
            out.push_back(call);
        }
    }
    return out;
}

bool FakeNativeHost::isListening(const QString& channel) const {
    // Searches from the newest call back, so the latest of the two decides: listen, cancel, listen
    // gives true.
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        if (it->channel == channel && it->method == QStringLiteral("listen")) {
            return true;
        }
        if (it->channel == channel && it->method == QStringLiteral("cancel")) {
            return false;
        }
    }
    return false;
}

std::optional<FakeNativeHost::Script> FakeNativeHost::next(const QString& channel,
                                                           const QString& method) {
    auto found = m_scripts.find({channel, method});
    if (found == m_scripts.end() || found->second.empty()) {
        return std::nullopt;
    }
    Script script = found->second.front();
    // The last script is copied but not removed. With A and B queued, three calls get A, B and B.
    if (found->second.size() > 1) {
        found->second.pop_front();
    }
    return script;
}

void FakeNativeHost::serve(const QString& channel, ChannelBytes message, BinaryReply reply) {
    MethodCall call = MethodCodec::decodeCall(message);
    // Logged before a script is looked up, so calls that go unhandled or unanswered are in the log
    // too.
    m_calls.push_back(LoggedCall{channel, call.method, call.arguments});
    auto script = next(channel, call.method);
    if (!script || std::holds_alternative<Unhandled>(script->outcome)) {
        reply(std::nullopt);
        return;
    }
    if (std::holds_alternative<Silent>(script->outcome)) {
        return;
    }
    // The responder's result, or the PlatformException it throws, replaces the responder in this
    // copy of the script, so the encoding below sees a plain value or error. The queued script
    // keeps its responder for later calls.
    if (auto* responder = std::get_if<Responder>(&script->outcome)) {
        try {
            script->outcome = (*responder)(call.arguments);
        } catch (const PlatformException& error) {
            script->outcome = error;
        }
    }
    ChannelBytes encoded =
        std::holds_alternative<PlatformException>(script->outcome)
            ? MethodCodec::encodeError(std::get<PlatformException>(script->outcome))
            : MethodCodec::encodeSuccess(std::get<nlohmann::ordered_json>(script->outcome));
    if (script->delay <= Duration(0)) {
        // Answering inside the call is allowed by the crossing; the channel must cope with it.
        reply(std::move(encoded));
        return;
    }
    // The timer is stored because a local one would end with this call, before the delay is over.
    m_delayed.push_back(m_scheduler.singleShot(
        script->delay, [reply, encoded = std::move(encoded)]() { reply(encoded); }));
}

}  // namespace quil::test
