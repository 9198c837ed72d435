/*
 * Takes one key through absent, added, removed and swept in a fresh folder, checking the store's
 * answers and the folder's mode on disk.
 */
#include "tunnel-helper/file_dns_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helper_test_support.h"

namespace quil::helper {
namespace {

TEST(FileDnsStoreTest, RecordsRemovesAndSweepsEntriesInAPrivateFolder) {
    test::TempDir dir;
    FileDnsStore store(dir.path() / "dns");
    const std::string key = "State:/Network/Service/Quilmar-1/DNS";
    EXPECT_EQ(store.remove(key), DnsStore::RemoveResult::noSuchKey);
    ASSERT_TRUE(store.addTemporary(key, {{"ServerAddresses", {"172.19.0.2"}}}));
    EXPECT_TRUE(store.contains(key));
    EXPECT_FALSE(store.contains("State:/Network/Service/Quilmar-2/DNS"));
    struct stat status {};
    ASSERT_EQ(::stat((dir.path() / "dns").c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits, so 01700 would fail here just as 0755 does.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "dns")) {
        EXPECT_EQ(entry.path().parent_path(), dir.path() / "dns");
    }
    EXPECT_EQ(store.remove(key), DnsStore::RemoveResult::removed);
    EXPECT_FALSE(store.contains(key));

    ASSERT_TRUE(store.addTemporary(key, {}));
    // A second store on the same folder sweeps, standing for a later run that meets an entry it
    // did not add.
    FileDnsStore(dir.path() / "dns").sweepStale();
    EXPECT_FALSE(store.contains(key));
}

}  // namespace
}  // namespace quil::helper
