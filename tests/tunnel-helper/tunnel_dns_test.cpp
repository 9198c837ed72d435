/*
 * Follows the DNS entry of TunnelDns through install, removal and failure, against a fake store
 * that can lose entries, keep them or refuse calls. The store's size shows what is really
 * installed, and installed() what the object believes.
 */
#include "tunnel-helper/tunnel_dns.h"

#include <gtest/gtest.h>

#include "helper_test_support.h"
#include "tunnel-helper/tunnel_network_error.h"

namespace quil::helper {
namespace {

// Clearing with nothing installed counts as success, both before the first activation and after a
// clear.
TEST(TunnelDnsTest, ActivatesOnceAndClearsWhatItInstalled) {
    test::FakeDnsStore store;
    TunnelDns dns(store);
    EXPECT_TRUE(dns.clear());
    dns.activate();
    dns.activate();
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(dns.clear());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(dns.clear());
}

TEST(TunnelDnsTest, ClearSucceedsWhenTheEntryVanishedAndFailsWhileItStays) {
    test::FakeDnsStore store;
    TunnelDns dns(store);
    dns.activate();
    // The entry goes without the object's knowledge; clearing still succeeds, since only its
    // absence matters.
    store.dropAll();
    EXPECT_TRUE(dns.clear());

    dns.activate();
    store.keepAfterRemove(true);
    EXPECT_FALSE(dns.clear());
    // A failed clear must not forget the entry, or the later retry would have nothing to remove.
    EXPECT_TRUE(dns.installed());
    store.keepAfterRemove(false);
    store.failRemoves(true);
    EXPECT_FALSE(dns.clear());
    store.failRemoves(false);
    EXPECT_TRUE(dns.clear());
    EXPECT_EQ(store.size(), 0u);
}

TEST(TunnelDnsTest, ReleasingRemovesTheEntryAndAFailedAddIsDnsUnavailable) {
    test::FakeDnsStore store;
    {
        TunnelDns dns(store);
        dns.activate();
    }
    EXPECT_EQ(store.size(), 0u);
    store.failAdds(true);
    TunnelDns dns(store);
    try {
        dns.activate();
        // Reached only if the activation did not throw.
        ADD_FAILURE();
    } catch (const TunnelNetworkError& error) {
        EXPECT_EQ(error.kind(), TunnelNetworkErrorKind::dnsUnavailable);
    }
    EXPECT_FALSE(dns.installed());
}

}  // namespace
}  // namespace quil::helper
