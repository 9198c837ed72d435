/*
 * Keeps each DNS entry as one JSON file in a folder: adding is an atomic write, removing an unlink
 * and asking an lstat. These calls find the file through entryPath, so the same key leads to the
 * same name, and the folder is the only record of what exists.
 */
#include "tunnel-helper/file_dns_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel-helper/helper_files.h"

namespace quil::helper {

FileDnsStore::FileDnsStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

bool FileDnsStore::addTemporary(const std::string& key, const nlohmann::ordered_json& value) {
    // A folder that exists already is fine; mkdir makes one level only, so a missing parent ends
    // in false.
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    const nlohmann::ordered_json entry = {{"key", key}, {"value", value}};
    try {
        HelperFiles::writeAtomically(entryPath(key), entry.dump() + "\n");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

DnsStore::RemoveResult FileDnsStore::remove(const std::string& key) {
    if (::unlink(entryPath(key).c_str()) == 0) {
        return RemoveResult::removed;
    }
    // A missing folder also gives ENOENT and so counts as noSuchKey.
    return errno == ENOENT ? RemoveResult::noSuchKey : RemoveResult::failed;
}

bool FileDnsStore::contains(const std::string& key) const {
    struct stat status {};
    return ::lstat(entryPath(key).c_str(), &status) == 0;
}

void FileDnsStore::sweepStale() {
    std::error_code error;
    // A folder that cannot be opened gives an empty range, so nothing is swept and nothing is
    // thrown here.
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
        std::filesystem::remove(entry.path(), error);
    }
}

std::filesystem::path FileDnsStore::entryPath(const std::string& key) const {
    // Keys are paths of the platform's store ("State:/Network/Service/…/DNS"); anything but
    // letters, digits and dashes becomes "_" so a key can never leave the folder.
    std::string name;
    for (const char c : key) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // For example, "State:/Network/DNS" ends up as State__Network_DNS.json.
        name.push_back(plain ? c : '_');
    }
    return m_folder / (name + ".json");
}

}  // namespace quil::helper
