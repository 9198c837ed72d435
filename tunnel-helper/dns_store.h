#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quil::helper {

// The system's store of DNS settings, reduced to what the tunnel's entry needs: add a
// temporary value under a key, remove it, and read whether it is still there.
class DnsStore {
public:
    enum class RemoveResult { removed, noSuchKey, failed };

    virtual ~DnsStore() = default;
    // Temporary: the entry lives no longer than the helper process that added it.
    virtual bool addTemporary(const std::string& key, const nlohmann::ordered_json& value) = 0;
    virtual RemoveResult remove(const std::string& key) = 0;
    virtual bool contains(const std::string& key) const = 0;
};

}  // namespace quil::helper
