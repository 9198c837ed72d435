/*
 * Plays a profile repository from a vector of stored profiles and one active id. The scriptable
 * coroutines first pass through `enter`, which logs the call, takes the step a test queued for it,
 * waits if held and hands back a scripted failure; after that they read or change the stored
 * profiles. The watch stream takes its step by itself, as it cannot await. Changes end in
 * `changed`, which sends the active profile to the listeners. Tests must queue a step before the
 * call it is meant for.
 */
#include "tests/support/fake_profile_repository.h"

namespace quil::test {

// Gives the step for the call after `skip` others, filling the queue with plain steps up to it.
// With an empty queue and skip 2 it adds three steps and returns the third, so two calls pass
// normally first. Settings for the same call share one step, which lets a hold and a failure
// combine.
FakeProfileRepository::Step& FakeProfileRepository::scripted(Operation operation, int skip) {
    auto& steps = m_steps[operation];
    while (static_cast<int>(steps.size()) <= skip) {
        steps.emplace_back();
    }
    return steps[static_cast<std::size_t>(skip)];
}

void FakeProfileRepository::failNext(Operation operation, ProfileFailure failure, int skip) {
    scripted(operation, skip).failure = std::move(failure);
}

void FakeProfileRepository::answerNoneNext() {
    scripted(Operation::getById, 0).none = true;
}

Completer<void> FakeProfileRepository::holdNext(Operation operation, int skip) {
    Completer<void> hold;
    scripted(operation, skip).hold = hold;
    return hold;
}

QCoro::Task<std::optional<ProfileFailure>> FakeProfileRepository::enter(Operation operation, bool* none) {
    calls.push_back(operation);
    Step step;
    // The step leaves the queue before any wait, so a second call made during a hold gets the next
    // step.
    if (auto& steps = m_steps[operation]; !steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
    }
    if (none != nullptr) {
        *none = step.none;
    }
    if (step.hold) {
        const auto released = step.hold->future();
        co_await released;
    }
    co_return step.failure;
}

// Bypasses `calls` and `writes`, so seeding does not show up as something the app did.
void FakeProfileRepository::seedActive(const ProfileEntity& profile, const QString& content) {
    m_profiles.push_back({profile.copyWith({}), content});
    m_activeId = profile.id();
    changed();
}

std::optional<ProfileEntity> FakeProfileRepository::active() const {
    for (const auto& stored : m_profiles) {
        if (m_activeId && stored.profile.id() == *m_activeId) {
            return stored.profile;
        }
    }
    return std::nullopt;
}

QString FakeProfileRepository::content(const QString& id) const {
    for (const auto& stored : m_profiles) {
        if (stored.profile.id() == id) {
            return stored.content;
        }
    }
    return {};
}

// The pointer goes into `m_profiles` and holds only until a profile is added, so callers look it
// up after their wait.
FakeProfileRepository::Stored* FakeProfileRepository::find(const QString& id) {
    for (auto& stored : m_profiles) {
        if (stored.profile.id() == id) {
            return &stored;
        }
    }
    return nullptr;
}

FakeProfileRepository::Report FakeProfileRepository::report() const {
    return active();
}

void FakeProfileRepository::changed() {
    m_changes.add(report());
}

QCoro::Task<Result<Unit, ProfileFailure>> FakeProfileRepository::init() {
    if (auto failure = co_await enter(Operation::init)) {
        co_return Failed(std::move(*failure));
    }
    co_return unit;
}

QCoro::Task<Result<std::optional<ProfileEntity>, ProfileFailure>> FakeProfileRepository::getById(QString id) {
    bool none = false;
    if (auto failure = co_await enter(Operation::getById, &none)) {
        co_return Failed(std::move(*failure));
    }
    const Stored* stored = find(id);
    if (none || stored == nullptr) {
        co_return std::optional<ProfileEntity>();
    }
    co_return std::optional(stored->profile);
}

QCoro::Task<Result<QString, ProfileFailure>> FakeProfileRepository::getRawConfig(QString id) {
    if (auto failure = co_await enter(Operation::getRawConfig)) {
        co_return Failed(std::move(*failure));
    }
    const Stored* stored = find(id);
    if (stored == nullptr) {
        co_return Failed(ProfileFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("no profile file")))));
    }
    co_return stored->content;
}

Stream<FakeProfileRepository::Report> FakeProfileRepository::watchActiveProfile() {
    calls.push_back(Operation::watchActiveProfile);
    Step step;
    // The step is used up by the call itself, not when somebody listens.
    if (auto& steps = m_steps[Operation::watchActiveProfile]; !steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
    }
    const auto changes = m_changes.stream();
    return Stream<Report>([this, step, changes](SinkPtr<Report> sink) -> Stream<Report>::Canceller {
        // Shared by `start` and the canceller, because the subscription exists only once `start`
        // has run, possibly after a hold.
        auto forwarded = std::make_shared<Subscription>();
        auto start = [this, step, sink, changes, forwarded]() {
            // A listener may have cancelled during the hold; subscribing now would leave nobody to
            // cancel it.
            if (!sink->isActive()) {
                return;
            }
            // A scripted failure arrives as an ordinary report, and later changes still follow it.
            if (step.failure) {
                sink->add(Failed(*step.failure));
            } else {
                sink->add(report());
            }
            *forwarded = changes.listen([sink](const Report& next) { sink->add(next); });
        };
        if (step.hold) {
            step.hold->future().then(start);
        } else {
            start();
        }
        return [forwarded]() { forwarded->cancel(); };
    });
}

QCoro::Task<Result<Unit, ProfileFailure>> FakeProfileRepository::addLocal(QString content,
                                                                         std::optional<UserOverride> userOverride) {
    if (auto failure = co_await enter(Operation::addLocal)) {
        co_return Failed(std::move(*failure));
    }
    writes << content;
    const QString id = QStringLiteral("profile-%1").arg(m_nextId++);
    const QString name = userOverride && userOverride->name ? *userOverride->name : QStringLiteral("Local");
    m_profiles.push_back(
        {ProfileEntity::local({.id = id, .active = true, .name = name, .userOverride = userOverride}), content});
    m_activeId = id;
    changed();
    co_return unit;
}

QCoro::Task<Result<Unit, ProfileFailure>> FakeProfileRepository::offlineUpdate(ProfileEntity profile, QString content) {
    if (auto failure = co_await enter(Operation::offlineUpdate)) {
        co_return Failed(std::move(*failure));
    }
    Stored* stored = find(profile.id());
    // An unknown id leaves `writes` untouched and reports no change.
    if (stored == nullptr) {
        co_return Failed(ProfileFailure::notFound());
    }
    writes << content;
    stored->profile = profile;
    stored->content = content;
    changed();
    co_return unit;
}

QCoro::Task<Result<Unit, ProfileFailure>> FakeProfileRepository::validateConfig(QString, QString,
                                                                               std::optional<QString>) {
    // No Operation stands for this call, so it cannot be held or made to fail.
    co_return unit;
}

}  // namespace quil::test
