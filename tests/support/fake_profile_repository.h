#pragma once

#include "app/core/async/shared_future.h"
#include "app/features/profile/data/profile_repository.h"

#include <QStringList>

#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace quil::test {

// Profiles kept in memory with the repository's rules that callers see: one active profile, a
// new local profile becomes it, an update of an unknown id is `notFound`, the content is kept as
// handed over. Each operation can be told to wait, fail or (getById) answer none on a later
// call; every call and every written content is recorded. Must outlive the streams it gave.
class FakeProfileRepository final : public ProfileRepository {
public:
    enum class Operation { init, getById, getRawConfig, watchActiveProfile, addLocal, offlineUpdate };

    QCoro::Task<Result<Unit, ProfileFailure>> init() override;
    QCoro::Task<Result<std::optional<ProfileEntity>, ProfileFailure>> getById(QString id) override;
    QCoro::Task<Result<QString, ProfileFailure>> getRawConfig(QString id) override;
    // Reports the active profile when listened to and after every change.
    Stream<Result<std::optional<ProfileEntity>, ProfileFailure>> watchActiveProfile() override;
    QCoro::Task<Result<Unit, ProfileFailure>> addLocal(QString content,
                                                       std::optional<UserOverride> userOverride) override;
    QCoro::Task<Result<Unit, ProfileFailure>> offlineUpdate(ProfileEntity profile, QString content) override;
    QCoro::Task<Result<Unit, ProfileFailure>> validateConfig(QString path, QString tempPath,
                                                             std::optional<QString> profileOverride) override;

    // The call of `operation` after `skip` further calls fails with `failure`.
    void failNext(Operation operation, ProfileFailure failure, int skip = 0);
    // The next call of getById answers none.
    void answerNoneNext();
    // The call of `operation` after `skip` further calls waits until the completer completes; a
    // failure scripted for the same call follows the wait.
    Completer<void> holdNext(Operation operation, int skip = 0);

    // Stores `profile` (made active) with `content`.
    void seedActive(const ProfileEntity& profile, const QString& content);
    std::optional<ProfileEntity> active() const;
    QString content(const QString& id) const;

    std::vector<Operation> calls;
    // The content of every add and update, in order.
    QStringList writes;

private:
    using Report = Result<std::optional<ProfileEntity>, ProfileFailure>;
    struct Step {
        std::optional<ProfileFailure> failure;
        std::optional<Completer<void>> hold;
        bool none = false;
    };
    struct Stored {
        ProfileEntity profile;
        QString content;
    };

    Step& scripted(Operation operation, int skip);
    // Records the call and takes its step; waits for a hold and gives the step's failure.
    QCoro::Task<std::optional<ProfileFailure>> enter(Operation operation, bool* none = nullptr);
    Report report() const;
    void changed();
    Stored* find(const QString& id);

    std::map<Operation, std::deque<Step>> m_steps;
    std::vector<Stored> m_profiles;
    std::optional<QString> m_activeId;
    StreamController<Report> m_changes;
    int m_nextId = 1;
};

}  // namespace quil::test
