/*
 * Simulates a tunnel's connection status: connect() and disconnect() record their call, let take()
 * work through the scripted steps, and move the status themselves only when no outcome was
 * scripted. setStatus() and failStatus() both store the latest value, for listeners still to come,
 * and push it to the present ones.
 */
#include "tests/support/fake_connection_repository.h"

namespace quil::test {

FakeConnectionRepository::FakeConnectionRepository(std::optional<ConnectionStatus> initial) {
    if (initial) {
        m_latest = *initial;
    }
}

QCoro::Task<std::optional<ConnectionRepository::Outcome>> FakeConnectionRepository::take(std::deque<Step>& steps) {
    // A hold takes at most the one outcome behind it: a hold then an outcome waits and gives that
    // outcome, while two holds make this call wait for the first and leave the second to the next
    // call. The queue is looked at again only after the wait, so an outcome added during the hold
    // still counts.
    while (!steps.empty()) {
        const Step step = steps.front();
        steps.pop_front();
        if (const auto* outcome = std::get_if<Outcome>(&step)) {
            co_return *outcome;
        }
        const auto released = std::get<Completer<void>>(step).future();
        co_await released;
        // The call takes the step after its hold, if it is an outcome.
        if (steps.empty() || !std::holds_alternative<Outcome>(steps.front())) {
            break;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<ConnectionRepository::Outcome> FakeConnectionRepository::connect(ProfileEntity profile,
                                                                             bool disableMemoryLimit,
                                                                             ConnectOptions options) {
    connects.push_back({profile, disableMemoryLimit, options});
    if (auto scripted = co_await take(connectSteps)) {
        co_return *scripted;
    }
    // Asked after any hold, so a start overtaken while it waited changes nothing. An unset
    // function counts as a yes.
    if (options.isCurrent && !options.isCurrent()) {
        co_return unit;
    }
    if (options.admitReplacement && !options.admitReplacement()) {
        co_return unit;
    }
    setStatus(ConnectionStatus::connecting());
    started.push_back(profile);
    setStatus(ConnectionStatus::connected());
    co_return unit;
}

QCoro::Task<ConnectionRepository::Outcome> FakeConnectionRepository::disconnect(std::optional<QString> intentRevision) {
    disconnects.push_back(intentRevision);
    if (auto scripted = co_await take(disconnectSteps)) {
        co_return *scripted;
    }
    if (stopReportsDisconnected) {
        setStatus(ConnectionStatus::disconnecting());
        setStatus(ConnectionStatus::disconnected());
    }
    co_return unit;
}

Stream<ConnectionStatus> FakeConnectionRepository::watchConnectionStatus() {
    const auto later = m_statuses.stream();
    return Stream<ConnectionStatus>([this, later](SinkPtr<ConnectionStatus> sink) -> Stream<ConnectionStatus>::Canceller {
        // Runs for each new listener, replaying before forwarding so that the older status arrives
        // first. The copy keeps the replayed value intact if `m_latest` changes meanwhile; with no
        // status yet, neither branch applies and nothing is replayed.
        const auto latest = m_latest;
        if (const auto* status = std::get_if<ConnectionStatus>(&latest)) {
            sink->add(*status);
        } else if (const auto* error = std::get_if<ErrorPtr>(&latest)) {
            sink->addError(*error);
        }
        auto forwarded = std::make_shared<Subscription>(later.listen(
            [sink](const ConnectionStatus& status) { sink->add(status); },
            [sink](const ErrorPtr& error) { sink->addError(error); }));
        return [forwarded]() { forwarded->cancel(); };
    });
}

void FakeConnectionRepository::setStatus(const ConnectionStatus& status) {
    m_latest = status;
    m_statuses.add(status);
}

void FakeConnectionRepository::failStatus(ErrorPtr error) {
    m_latest = error;
    m_statuses.addError(error);
}

}  // namespace quil::test
