#pragma once

#include <filesystem>

#include "tunnel-helper/dns_store.h"

namespace quil::helper {

// Records DNS entries as files in a root-only folder. It does not change the machine's name
// resolution: it keeps the entry's life (added, removed, still there) observable and exact.
// Entries are temporary, so those left by an earlier helper process are swept at start.
class FileDnsStore : public DnsStore {
public:
    explicit FileDnsStore(std::filesystem::path folder);

    bool addTemporary(const std::string& key, const nlohmann::ordered_json& value) override;
    RemoveResult remove(const std::string& key) override;
    bool contains(const std::string& key) const override;

    // Removes every entry; called once when the helper starts, before any session exists.
    void sweepStale();

private:
    std::filesystem::path entryPath(const std::string& key) const;

    std::filesystem::path m_folder;
};

}  // namespace quil::helper
