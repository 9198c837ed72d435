#include "app/core/db/db.h"

#include "app/core/async/main_thread.h"
#include "app/core/files/private_folder.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace quil {

namespace {

// SQLite reads this folder globally, so it is set once, before the first connection opens.
void setTemporaryFolderOnce(const QString& folder) {
    static std::once_flag once;
    std::call_once(once, [&folder]() {
        if (!folder.isEmpty()) {
            sqlite3_temp_directory = sqlite3_mprintf("%s", folder.toUtf8().constData());
        }
    });
}

// Profile rows can hold subscription addresses with access tokens, so the file is the owner's
// alone from its first byte (SQLite gives its journal the file's own mode). A new file is made
// here, empty, which SQLite takes as a new database; a file left open by an older run is closed
// up. A mode that cannot be set stops the opening rather than leaving the rows readable.
void makePrivate(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throwFileSystemError(QStringLiteral("Cannot create the database"), path, errno);
    }
    const int changed = ::fchmod(fd, 0600);
    const int error = errno;
    ::close(fd);
    if (changed != 0) {
        throwFileSystemError(QStringLiteral("Cannot make the database private"), path, error);
    }
}

}  // namespace

Db::Db(Options options) : m_options(std::move(options)) {
    auto updates = m_updates;
    m_worker = std::make_shared<DbWorker>(
        [this]() { return open(); },
        [updates](const QSet<QString>& tables) {
            postToMainThread([updates, tables]() mutable { updates.add(tables); });
        });
}

Db::~Db() {
    // Finishes the jobs already handed over before the connection closes; results still reach
    // their waiters through the event loop.
    m_worker.reset();
}

std::unique_ptr<SQLite::Database> Db::open() const {
    setTemporaryFolderOnce(m_options.tempDir);
    PrivateFolder::ensure(m_options.directory, QStringLiteral("Cannot create the database folder"));
    const QString path = QDir(m_options.directory).filePath(QString::fromLatin1(kFileName));
    makePrivate(path);
    auto db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE);
    DbMigrator(m_options.migrationHook).migrate(*db);
    return db;
}

}  // namespace quil
