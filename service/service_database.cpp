/*
 * Opens a SQLite file, applies the caller's table script and compares the stored schema number,
 * turning SQLite exceptions into error texts.
 */
#include "service/service_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

namespace quil::service {

std::expected<std::unique_ptr<SQLite::Database>, std::string> openServiceDatabase(const std::filesystem::path& file,
                                                                                  const char* tables, int schema) {
    try {
        auto database = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ::chmod(file.c_str(), 0600);
        // Set before the transaction begins, because SQLite ignores a change of foreign_keys
        // inside one.
        database->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
        SQLite::Transaction transaction(*database);
        // Runs at every open, so the script must tolerate existing tables, and it must provide
        // `meta` for the query below.
        database->exec(tables);
        SQLite::Statement stored(*database, "SELECT value FROM meta WHERE key = 'schema'");
        if (stored.executeStep()) {
            if (stored.getColumn(0).getString() != std::to_string(schema)) {
                // Returning without a commit rolls back what the script did to the file.
                return std::unexpected(file.string() + ": written by another version of the service");
            }
        } else {
            SQLite::Statement insert(*database, "INSERT INTO meta (key, value) VALUES ('schema', ?)");
            insert.bind(1, std::to_string(schema));
            insert.exec();
        }
        transaction.commit();
        return database;
    } catch (const SQLite::Exception& error) {
        return std::unexpected(file.string() + ": " + error.what());
    }
}

}  // namespace quil::service
