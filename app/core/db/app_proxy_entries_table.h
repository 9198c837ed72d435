#pragma once

#include <string>
#include <vector>

namespace quil {

// The handle of `app_proxy_entries`, the per-app proxy choices. The app keeps the table in the
// schema for files that carry it but never reads or writes its rows.
class AppProxyEntriesTable {
public:
    static constexpr const char* kName = "app_proxy_entries";

    const std::vector<std::string>& columns() const;
    const std::vector<std::string>& primaryKey() const;
    // The version-5 table, created only when missing.
    std::string createSql() const;
};

}  // namespace quil
