/*
 * Stands in for the access API with uploads that a test answers by hand. Each upload stores a
 * Completer beside its session and events, then waits on that Completer's future; a test finds the
 * record through nextPending or uploads and completes it, which resumes the caller. The remaining
 * calls fail with StateError.
 */
#include "tests/support/fake_access_backend.h"

namespace quil::test {
namespace {

[[noreturn]] void notScripted() {
    throw StateError(QStringLiteral("not scripted in this fake"));
}

}  // namespace

FakeAccessBackend::~FakeAccessBackend() {
    // A waiting upload would hold its caller's coroutine for ever.
    for (auto& upload : m_uploads) {
        upload.answer.fail(StateError(QStringLiteral("backend gone")));
    }
}

QCoro::Task<AccessSession> FakeAccessBackend::activate(nlohmann::ordered_json) {
    notScripted();
    // Not reached, but the co_return makes this function a coroutine, so the StateError travels in
    // the task and surfaces when it is awaited. The other unscripted calls work the same way.
    co_return AccessSession({}, {}, false, false);
}

QCoro::Task<AccessStatus> FakeAccessBackend::status(AccessSession, nlohmann::ordered_json) {
    notScripted();
    co_return AccessStatus{};
}

QCoro::Task<AccessInvitation> FakeAccessBackend::currentInvitation(AccessSession) {
    notScripted();
    co_return AccessInvitation(QString());
}

QCoro::Task<AccessInvitation> FakeAccessBackend::replaceInvitation(AccessSession, QString) {
    notScripted();
    co_return AccessInvitation(QString());
}

QCoro::Task<QString> FakeAccessBackend::profile(AccessSession, CancellationToken) {
    notScripted();
    co_return QString();
}

QCoro::Task<TelegramProxyLink> FakeAccessBackend::telegramProxy(AccessSession) {
    notScripted();
    co_return TelegramProxyLink(QString(), QString());
}

QCoro::Task<std::set<QString>> FakeAccessBackend::uploadTransportObservations(AccessSession session,
                                                                              nlohmann::ordered_json events) {
    Completer<std::set<QString>> answer;
    // The record's copy of answer shares its state with the local one, so completing the record
    // wakes the wait below.
    m_uploads.push_back({std::move(session), std::move(events), answer});
    // The upload is recorded before it fails, so it still shows in uploads() but no longer counts
    // as pending.
    if (m_failure) {
        answer.fail(*m_failure);
    }
    co_return co_await answer.future();
}

std::size_t FakeAccessBackend::pendingUploads() const {
    return std::ranges::count_if(m_uploads, [](const Upload& upload) { return !upload.answer.isCompleted(); });
}

FakeAccessBackend::Upload& FakeAccessBackend::nextPending() {
    // Uploads are appended at the back, so the first incomplete one is the oldest: with the first
    // answered and two waiting, this gives the second.
    for (auto& upload : m_uploads) {
        if (!upload.answer.isCompleted()) {
            return upload;
        }
    }
    throw StateError(QStringLiteral("no pending upload"));
}

QStringList FakeAccessBackend::idsOf(const Upload& upload) {
    QStringList ids;
    for (const auto& event : upload.events) {
        ids.append(QString::fromStdString(event.at("id").get<std::string>()));
    }
    return ids;
}

}  // namespace quil::test
