/*
 * Reads, writes and watches profile rows by handing closures to the database object, which calls
 * them with the SQLite connection. Both writes validate the entry first and then do all their
 * steps in one transaction. An entry marked active deactivates the other rows before it is
 * written. Only insert changes a name that is already taken; edit writes the entry as given.
 */
#include "app/features/profile/data/profile_dao.h"

#include "app/core/db/db.h"
#include "app/core/logging/logger.h"

#include <random>

namespace quil {

namespace {

using Table = ProfileEntriesTable;

const Logger& logger() {
    return Logger::get(QStringLiteral("ProfileDao"), LoggerGroup::infrastructure);
}

// 0 to 8: a name never gains a 9.
QString randomDigit() {
    // Each thread has its own engine, so concurrent calls share no state.
    thread_local std::mt19937 engine{std::random_device{}()};
    return QString::number(std::uniform_int_distribution<int>(0, 8)(engine));
}

// Delivers a value only when it differs from the one delivered before it.
template <typename T>
Stream<T> distinct(Stream<T> source) {
    // The last value is kept per listener, so each one gets its first value. The outer optional
    // means "nothing delivered yet", which stays distinct from a delivered value that is itself
    // empty: none, none, A, A arrives as none, A.
    return Stream<T>([source](SinkPtr<T> sink) -> typename Stream<T>::Canceller {
        auto last = std::make_shared<std::optional<T>>();
        auto subscription = std::make_shared<Subscription>(source.listen(
            [sink, last](const T& value) {
                if (*last && **last == value) {
                    return;
                }
                *last = value;
                sink->add(value);
            },
            [sink](const ErrorPtr& error) { sink->addError(error); }, [sink]() { sink->close(); }));
        return [subscription]() { subscription->cancel(); };
    });
}

}  // namespace

ProfileDao::ProfileDao(std::shared_ptr<Db> db) : m_db(std::move(db)) {}

// The futures are named before they are awaited: g++ 12 destroys lambda temporaries inside a
// co_await expression twice.

QCoro::Task<std::optional<ProfileEntry>> ProfileDao::getById(QString id) {
    // The closure owns copies of the table and the id, so it does not refer back to this
    // coroutine's frame.
    auto row = m_db->run([table = m_db->profileEntries(), id](SQLite::Database& db) {
        return table.selectFirst(db, "id = ?", {id});
    });
    co_return co_await row;
}

QCoro::Task<std::optional<ProfileEntry>> ProfileDao::getByName(QString name) {
    auto row = m_db->run([table = m_db->profileEntries(), name](SQLite::Database& db) {
        return table.selectFirst(db, "name = ?", {name});
    });
    co_return co_await row;
}

QCoro::Task<void> ProfileDao::insert(ProfileEntriesCompanion entry) {
    const Table table = m_db->profileEntries();
    // Refused before the transaction starts: a bad record sends no SQL at all.
    table.validate(entry, Table::WriteKind::insert);
    auto done = m_db->transaction([table, entry](SQLite::Database& db) mutable {
        // An unset flag does not equal true and leaves the other rows alone. The deactivation has
        // to come before the insert, or it would clear the new row too.
        if (entry.active == true) {
            table.deactivateAll(db);
        }
        QString name = *entry.name;
        // Digits pile up until the name is free: with "Home" and "Home3" taken, a draw of 3 and
        // then 7 gives "Home37". The search shares the transaction with the insert, so the name
        // found free is the one written.
        while (table.selectFirst(db, "name = ?", {name})) {
            name += randomDigit();
        }
        entry.name = name;
        table.insert(db, entry);
    });
    co_await done;
}

QCoro::Task<void> ProfileDao::edit(QString id, ProfileEntriesCompanion entry) {
    const Table table = m_db->profileEntries();
    table.validate(entry, Table::WriteKind::update);
    auto edited = m_db->transaction([table, id, entry](SQLite::Database& db) {
        // Checked before anything is changed: otherwise an edit of a missing profile could
        // deactivate the current one and put nothing in its place.
        if (!table.exists(db, "id = ?", {id})) {
            return false;
        }
        if (entry.active == true) {
            table.deactivateAll(db);
        }
        table.update(db, entry, "id = ?", {id});
        return true;
    });
    const bool found = co_await edited;
    // A missing row is only logged, and the caller's task completes normally.
    if (!found) {
        logger().info(QStringLiteral("profile with id : [") + id + QStringLiteral("] deleted"));
    }
}

Stream<std::optional<ProfileEntry>> ProfileDao::watchActiveProfile() {
    // The whole table is watched, so a write to an inactive profile can produce the same active
    // row again, which distinct drops. With no active row the value is empty.
    return distinct(m_db->watch({QString::fromLatin1(Table::kName)},
                                [table = m_db->profileEntries()](SQLite::Database& db) {
                                    return table.selectFirst(db, "active = 1", {});
                                }));
}

}  // namespace quil
