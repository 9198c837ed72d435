/*
 * Describes the table twice, as name lists and as SQL, so a column change has to touch both. The
 * lists are function-local statics, built on first use, which keeps the returned references valid
 * after the call.
 */
#include "app/core/db/app_proxy_entries_table.h"

namespace quil {

const std::vector<std::string>& AppProxyEntriesTable::columns() const {
    static const std::vector<std::string> kColumns = {"mode", "pkg_name", "flags"};
    return kColumns;
}

const std::vector<std::string>& AppProxyEntriesTable::primaryKey() const {
    static const std::vector<std::string> kKey = {"mode", "pkg_name"};
    return kKey;
}

std::string AppProxyEntriesTable::createSql() const {
    return "CREATE TABLE IF NOT EXISTS \"app_proxy_entries\" ("
           "\"mode\" TEXT NOT NULL, "
           "\"pkg_name\" TEXT NOT NULL, "
           "\"flags\" INTEGER NOT NULL DEFAULT 0, "
           "PRIMARY KEY (\"mode\", \"pkg_name\"))";
}

}  // namespace quil
