#include "app/utils/forbidden_host.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Hosts as LinkUri hands them over (lower case, brackets removed), each refused or accepted as
// the address it names requires.
TEST(ForbiddenHostTest, EverySpellingOfAForbiddenAddressIsRefused) {
    const struct {
        const char* host;
        bool forbidden;
    } cases[] = {
        // inet_aton's forms of 127.0.0.1 and 0.0.0.0.
        {"127.0.0.1", true},
        {"127.1", true},
        {"127.0.1", true},
        {"0x7f.0.0.1", true},
        {"0x7f000001", true},
        {"2130706433", true},
        {"0177.0.0.1", true},
        {"000000177.0.0.01", true},
        {"0", true},
        {"0x0", true},
        {"0.0.0.0", true},
        {"127.0.0.1.", true},
        // Link-local and multicast, short and octal.
        {"169.254.1.1", true},
        {"0251.0376.1.1", true},
        {"224.1", true},
        {"239.255.255.255", true},
        // Ordinary addresses in any spelling are the addresses they name.
        {"10.0.0.1", false},
        {"012.0.0.1", false},  // octal 10
        {"134744072", false},  // 8.8.8.8
        {"0x8.0x8.0x8.0x8", false},
        {"203.0.113.10", false},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"0.0.0.1", false},
        // IPv6: plain, with a zone, IPv4-mapped and IPv4-compatible.
        {"::1", true},
        {"::", true},
        {"0:0:0:0:0:0:0:1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fe80::1%eth0", true},
        {"fe80::1%25eth0", true},
        {"ff02::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f00:1", true},
        {"::ffff:169.254.1.1", true},
        {"::ffff:0.0.0.0", true},
        {"::127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::8.8.8.8", false},
        {"2001:db8::1", false},
        {"fec0::1", false},
        {"2001:db8::1%eth0", false},
        // Names.
        {"example.com", false},
        {"node1.example.net", false},
        {"127.0.0.1.example.com", false},
        {"0x7f.example", false},
        {"localhost", true},
        {"localhost.", true},
        {"api.localhost", true},
        {"notlocalhost", false},
        {"пример.рф", false},
        // Full-width digits and dots map to an address.
        {"１２７.０.０.１", true},
        {"127。0。0。1", true},
        {"ｌｏｃａｌｈｏｓｔ", true},
        {"127.0.0\u00ad.1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isForbiddenHost(QString::fromUtf8(c.host)), c.forbidden) << c.host;
    }
}

// What reads as an address but is no valid address is refused rather than left to a second
// parser to guess at.
TEST(ForbiddenHostTest, AddressLikeHostsThatCannotBeReadAreRefused) {
    for (const char* host : {"4294967296", "0x100000000", "99999999999999999999999", "256.0.0.1", "1.2.3.4.5",
                             "1.256.0.1", "127.0.0.0400", "08.0.0.1", "0x", "0x.1", "1..2", ".1",
                             "example.1", "127.0.0.1..", "", ".", "a..example.com", "::ffff:127.1", "fe80::zz",
                             "1:2", "127.0.0.1%eth0", "%31%32%37.0.0.1"}) {
        EXPECT_TRUE(isForbiddenHost(QString::fromUtf8(host))) << host;
    }
    for (const char* host : {"255.255.255.255", "0377.0377.0377.0377", "1.16777215", "1.2.65535", "4294967295"}) {
        EXPECT_FALSE(isForbiddenHost(QString::fromUtf8(host))) << host << " is a valid ordinary address";
    }
}

}  // namespace
}  // namespace quil
