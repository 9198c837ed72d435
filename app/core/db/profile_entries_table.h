#pragma once

#include "app/core/db/db_value.h"
#include "app/core/db/profile_entries_companion.h"
#include "app/core/db/profile_entry.h"

#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quil {

// The handle of `profile_entries`: its shape, the mapping of its rows, and its writes. Writes
// check the change record before any SQL is sent. Used on the database worker only.
class ProfileEntriesTable {
public:
    static constexpr const char* kName = "profile_entries";

    enum class WriteKind { insert, update };

    const std::vector<std::string>& columns() const;
    const std::vector<std::string>& primaryKey() const;
    // The version-5 table, created only when missing.
    std::string createSql() const;

    // Raises InvalidDataException when the record cannot be written as `kind`: a missing
    // required column on insert, an empty name, or a value its column cannot store.
    void validate(const ProfileEntriesCompanion& changes, WriteKind kind) const;

    // The row at the statement's current step; the statement selects `columns()` in order.
    ProfileEntry readRow(SQLite::Statement& statement) const;

    // The first row matching `where` (a condition over this table's columns with `?`
    // parameters), or none.
    std::optional<ProfileEntry> selectFirst(SQLite::Database& db, const std::string& where,
                                            const std::vector<DbValue>& args) const;
    bool exists(SQLite::Database& db, const std::string& where,
                const std::vector<DbValue>& args) const;
    void insert(SQLite::Database& db, const ProfileEntriesCompanion& changes) const;
    // Writes the present slots into the rows matching `where`; gives the number of rows changed.
    // A record without a present slot sends nothing.
    int update(SQLite::Database& db, const ProfileEntriesCompanion& changes,
               const std::string& where, const std::vector<DbValue>& args) const;
    // Clears `active` in every row.
    void deactivateAll(SQLite::Database& db) const;
};

}  // namespace quil
