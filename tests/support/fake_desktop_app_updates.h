/*
 * Hands out whatever update state the test last set, and does no checking, downloading or
 * installing itself. The getters read one stored state, which changes only through `set`. Each
 * operation appends its name to `calls`, then goes through `answer`, which picks the result and
 * waits for the matching step before it returns. An operation leaves the state untouched, so a
 * test that wants a new phase to follow a call must set it.
 */
#pragma once

#include "app/quil/domain/desktop_app_updates.h"
#include "tests/support/fake_steps.h"

#include <QStringList>

#include <utility>

namespace quil::test {

// Updates whose state the test sets (each `set` notifies like a status message) and whose
// operations answer `answers` (true unless set), record their calls and can be held through
// `steps`.
class FakeDesktopAppUpdates final : public DesktopAppUpdates {
public:
    enum class Op { check, performAction, cancelDownload, show };

    struct State {
        DesktopUpdatePhase phase = DesktopUpdatePhase::idle;
        std::optional<UpdateTransferStage> stage;
        std::optional<UpdateFailureCode> failureCode;
        std::optional<double> progress;
        std::optional<QString> version;
        QString notes;
        std::optional<std::int64_t> bytes;
        bool requiresUpdate = false;
        std::optional<IosPublishedRelease> publishedRelease;
    };

    FakeDesktopAppUpdates() = default;
    explicit FakeDesktopAppUpdates(State state) : m_state(std::move(state)) {}

    // Replaces the state and tells the listeners.
    void set(State state) {
        // The new state is in place before the listeners run, so a listener that reads the getters
        // sees the new values.
        m_state = std::move(state);
        notifyListeners();
    }
    const State& state() const { return m_state; }

    DesktopUpdatePhase phase() const override { return m_state.phase; }
    std::optional<UpdateTransferStage> stage() const override { return m_state.stage; }
    std::optional<UpdateFailureCode> failureCode() const override { return m_state.failureCode; }
    std::optional<double> progress() const override { return m_state.progress; }
    std::optional<QString> version() const override { return m_state.version; }
    QString notes() const override { return m_state.notes; }
    std::optional<std::int64_t> bytes() const override { return m_state.bytes; }
    bool requiresUpdate() const override { return m_state.requiresUpdate; }
    bool usesAppPage() const override { return true; }
    std::optional<IosPublishedRelease> publishedRelease() const override { return m_state.publishedRelease; }

    QCoro::Task<bool> check(UpdateCheckKind kind) override {
        calls << (kind == UpdateCheckKind::manual ? QStringLiteral("check manual") : QStringLiteral("check"));
        return answer(Op::check);
    }
    // Named after the step it would start in the current phase.
    QCoro::Task<bool> performAction() override {
        // Only the `ready` phase records "install"; in every other phase, such as `idle`, the same
        // call is recorded as "download".
        calls << (m_state.phase == DesktopUpdatePhase::ready ? QStringLiteral("install") : QStringLiteral("download"));
        return answer(Op::performAction);
    }
    QCoro::Task<bool> cancelDownload() override {
        calls << QStringLiteral("cancelDownload");
        return answer(Op::cancelDownload);
    }
    QCoro::Task<bool> show() override {
        calls << QStringLiteral("show");
        return answer(Op::show);
    }

    QStringList calls;
    std::map<Op, bool> answers;
    FakeSteps<Op> steps;

private:
    QCoro::Task<bool> answer(Op op) {
        // The result is fixed here, before the wait, so a change to `answers` while the operation
        // is held does not reach it. With only `show` mapped to false, `show` gives false and
        // `check` gives true.
        const bool value = answers.contains(op) ? answers.at(op) : true;
        // The wait runs on a copy kept in the coroutine's frame, and nothing after it reads a
        // member.
        FakeSteps<Op> steps = this->steps;
        co_await steps.take(op);
        co_return value;
    }

    State m_state;
};

}  // namespace quil::test
