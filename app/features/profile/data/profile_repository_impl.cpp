#include "app/features/profile/data/profile_repository_impl.h"

#include "app/core/files/private_folder.h"
#include "app/features/profile/data/profile_entity_mapper.h"
#include "app/features/profile/data/profile_entry_mapper.h"
#include "app/features/profile/data/profile_text_file.h"

#include <QFile>
#include <QUuid>

namespace quil {

namespace {

using UnitResult = Result<Unit, ProfileFailure>;

const Logger& repositoryLogger() {
    return Logger::forClass(typeid(ProfileRepositoryImpl), LoggerGroup::infrastructure);
}

// The failure of an error caught in a step: `unexpected` with the error and where it was raised.
ProfileFailure caught(const ErrorPtr& error) {
    return ProfileFailure::unexpected(error, error ? error->trace() : StackTrace::current());
}

// A failure value of an `addLocal` step as the caller sees it: `unexpected` around it.
ProfileFailure wrappedStep(const ProfileFailure& failure) {
    return ProfileFailure::unexpected(ErrorPtr::make(failure), StackTrace::current());
}

// The content written to the temporary file; a write error is `unexpected`.
UnitResult writeTemporary(const QString& path, const QString& content) {
    try {
        writeTextFile(path, content);
        return unit;
    } catch (...) {
        return Failed(caught(ErrorPtr::current()));
    }
}

// The change set of a parsed record; a mapping error is `unexpected`.
template <typename Mapper>
Result<ProfileEntriesCompanion, ProfileFailure> changeSet(Mapper mapper, const ProfileEntity& parsed) {
    try {
        return mapper(parsed);
    } catch (...) {
        return Failed(caught(ErrorPtr::current()));
    }
}

// Deletes the temporary content file when the operation that wrote it ends, however it ends.
class TempFileGuard {
public:
    explicit TempFileGuard(QString path) : m_path(std::move(path)) {}
    ~TempFileGuard() { QFile::remove(m_path); }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;

private:
    QString m_path;
};

}  // namespace

ProfileRepositoryImpl::ProfileRepositoryImpl(Parts parts) : m_parts(std::move(parts)) {}

QCoro::Task<UnitResult> ProfileRepositoryImpl::init() {
    const QString folder = m_parts.paths.directory();
    try {
        // Profile and content files hold server credentials: the folder is the owner's alone,
        // also when an older run left it open.
        PrivateFolder::ensure(folder, QStringLiteral("Creation failed"));
        co_return unit;
    } catch (...) {
        co_return Failed(caught(ErrorPtr::current()));
    }
}

QCoro::Task<Result<std::optional<ProfileEntity>, ProfileFailure>> ProfileRepositoryImpl::getById(
    QString id) {
    auto dao = m_parts.dao;
    ErrorPtr error;
    try {
        auto row = co_await dao->getById(id);
        if (!row) {
            co_return std::nullopt;
        }
        co_return ProfileEntryMapper::toEntity(*row);
    } catch (...) {
        error = ErrorPtr::current();
    }
    co_return Failed(caught(error));
}

QCoro::Task<Result<QString, ProfileFailure>> ProfileRepositoryImpl::getRawConfig(QString id) {
    try {
        co_return readTextFile(m_parts.paths.file(id));
    } catch (...) {
        co_return Failed(caught(ErrorPtr::current()));
    }
}

Stream<Result<std::optional<ProfileEntity>, ProfileFailure>>
ProfileRepositoryImpl::watchActiveProfile() {
    using Value = Result<std::optional<ProfileEntity>, ProfileFailure>;
    auto rows = m_parts.dao->watchActiveProfile();
    auto failed = [](const ErrorPtr& error) {
        repositoryLogger().error(QStringLiteral("error watching active profile"), error,
                                 error ? error->trace() : StackTrace());
        return Value(Failed(caught(error)));
    };
    return Stream<Value>([rows, failed](SinkPtr<Value> sink) -> Stream<Value>::Canceller {
        auto sub = std::make_shared<Subscription>(rows.listen(
            [sink, failed](const std::optional<ProfileEntry>& row) {
                try {
                    sink->add(row ? Value(ProfileEntryMapper::toEntity(*row)) : Value(std::nullopt));
                } catch (...) {
                    sink->add(failed(ErrorPtr::current()));
                }
            },
            [sink, failed](const ErrorPtr& error) { sink->add(failed(error)); },
            [sink]() { sink->close(); }));
        return [sub]() { sub->cancel(); };
    });
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::addLocal(QString content,
                                                        std::optional<UserOverride> userOverride) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    TempFileGuard temp(m_parts.paths.tempFile(id));
    auto result = co_await addLocalSteps(m_parts, id, std::move(content), std::move(userOverride));
    if (!result) {
        co_return Failed(wrappedStep(result.error()));
    }
    co_return unit;
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::addLocalSteps(
    Parts parts, QString id, QString content, std::optional<UserOverride> userOverride) {
    const QString tempPath = parts.paths.tempFile(id);
    if (auto written = writeTemporary(tempPath, content); !written) {
        co_return written;
    }

    bool expanded = false;
    try {
        co_await parts.expander->expand(CancellationToken(), tempPath);
        expanded = true;
    } catch (...) {
    }
    if (!expanded) {
        // The expansion's own error is not kept: an unreadable or unwritable temporary file
        // says all there is to say.
        co_return Failed(ProfileFailure::unexpected());
    }

    // Headers come from the content as given, not from what the remote lines expanded to.
    auto headers = parts.parser->populateHeaders(content);
    if (!headers) {
        co_return Failed(headers.error());
    }
    // `parse` stamps the time of the parse as the last update.
    const auto fresh = ProfileEntity::local(
        {id, true, QString(), QDateTime(), *headers, std::nullopt, userOverride});
    auto parsed = parts.parser->parse(fresh, tempPath);
    if (!parsed) {
        co_return Failed(parsed.error());
    }
    auto entry = changeSet(&ProfileEntityMapper::toInsertEntry, *parsed);
    if (!entry) {
        co_return Failed(entry.error());
    }
    auto dao = parts.dao;
    std::function<QCoro::Task<void>()> store = [dao, entry = std::move(*entry)]() {
        return dao->insert(entry);
    };
    co_return co_await validateAndStore(std::move(parts), id, parsed->profileOverride(),
                                        std::move(store));
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::offlineUpdate(ProfileEntity profile, QString content) {
    auto parts = m_parts;
    std::optional<ProfileEntity> stored;
    ErrorPtr error;
    try {
        auto row = co_await parts.dao->getById(profile.id());
        if (row) {
            stored = ProfileEntryMapper::toEntity(*row);
        }
    } catch (...) {
        error = ErrorPtr::current();
    }
    if (error) {
        co_return Failed(caught(error));
    }
    if (!stored || stored->type() != profile.type()) {
        // Raised, not returned: callers treat an update of a vanished profile as an error.
        throw ProfileFailure::notFound();
    }
    if (!profile.userOverride()) {
        repositoryLogger().warning(
            QStringLiteral("Updaing profile content with \"userOverride\" == null"));
    }
    TempFileGuard temp(parts.paths.tempFile(stored->id()));
    co_return co_await updateSteps(std::move(parts), std::move(*stored), std::move(profile),
                                   std::move(content));
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::updateSteps(Parts parts, ProfileEntity stored,
                                                           ProfileEntity profile, QString content) {
    const QString id = stored.id();
    const QString tempPath = parts.paths.tempFile(id);
    if (auto written = writeTemporary(tempPath, content); !written) {
        co_return written;
    }

    // Only the user override comes from the caller; the stored headers stay, and an update
    // expands no remote lines.
    const auto changed = stored.copyWith({.userOverride = profile.userOverride()});
    auto parsed = parts.parser->parse(changed, tempPath);
    if (!parsed) {
        co_return Failed(parsed.error());
    }
    auto entry = changeSet(&ProfileEntityMapper::toUpdateEntry, *parsed);
    if (!entry) {
        co_return Failed(entry.error());
    }
    auto dao = parts.dao;
    std::function<QCoro::Task<void>()> store = [dao, id, entry = std::move(*entry)]() {
        return dao->edit(id, entry);
    };
    co_return co_await validateAndStore(std::move(parts), id, parsed->profileOverride(),
                                        std::move(store));
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::validateAndStore(
    Parts parts, QString id, std::optional<QString> profileOverride,
    std::function<QCoro::Task<void>()> store) {
    auto valid = co_await validate(parts, parts.paths.file(id), parts.paths.tempFile(id),
                                   std::move(profileOverride));
    if (!valid) {
        co_return valid;
    }
    ErrorPtr error;
    try {
        co_await store();
    } catch (...) {
        error = ErrorPtr::current();
    }
    if (error) {
        co_return Failed(caught(error));
    }
    co_return unit;
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::validateConfig(
    QString path, QString tempPath, std::optional<QString> profileOverride) {
    return validate(m_parts, std::move(path), std::move(tempPath), std::move(profileOverride));
}

QCoro::Task<UnitResult> ProfileRepositoryImpl::validate(Parts parts, QString path, QString tempPath,
                                                        std::optional<QString> profileOverride) {
    auto options = parts.options->fullOptionsOverrided(profileOverride);
    if (!options) {
        co_return Failed(
            ProfileFailure::invalidConfig(std::nullopt, ErrorPtr::make(options.error())));
    }
    ErrorPtr error;
    try {
        auto applied = co_await parts.core->changeOptions(std::move(*options));
        if (!applied) {
            co_return Failed(ProfileFailure::invalidConfig(applied.error()));
        }
        // The core parses the temporary file and writes the profile file only now, with the
        // profile's options already in force.
        auto written = co_await parts.core->validateConfigByPath(path, tempPath);
        if (!written) {
            co_return Failed(ProfileFailure::invalidConfig(written.error()));
        }
    } catch (...) {
        error = ErrorPtr::current();
    }
    if (error) {
        co_return Failed(caught(error));
    }
    co_return unit;
}

}  // namespace quil
