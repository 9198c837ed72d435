/*
 * Registers client certificates in a ClientRegistry and checks which ones it then accepts and
 * which text it refuses to take in. The identities are generated afresh in each test, so no key
 * material is kept beside the code.
 */
#include "nimbrel-core/client_registry.h"

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "nimbrel-core/self_signed_identity.h"

namespace nimbrel {
namespace {

using test::asPublicKeyLabel;

TEST(ClientRegistryTest, AcceptsOnlyRegisteredCertificatesWhateverTheirLabel) {
    const auto app = SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "app");
    // Same name as app, so the two certificates differ in key but not in name; a registry that
    // matched by name would accept this one too.
    const auto other = SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "app");
    ASSERT_TRUE(app && other);
    ClientRegistry registry;
    EXPECT_FALSE(registry.accepts(app->certificatePem()));
    ASSERT_TRUE(registry.add(asPublicKeyLabel(app->certificatePem())).has_value());
    EXPECT_TRUE(registry.accepts(app->certificatePem()));
    EXPECT_FALSE(registry.accepts(other->certificatePem()));
}

TEST(ClientRegistryTest, RefusesWhatIsNotACertificate) {
    const auto app = SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "app");
    ASSERT_TRUE(app.has_value());
    ClientRegistry registry;
    EXPECT_FALSE(registry.add("").has_value());
    // A private key is well-formed PEM as well, so being PEM is not enough to be registered.
    EXPECT_FALSE(registry.add(app->privateKeyPem()).has_value());
    EXPECT_FALSE(registry.add("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(registry.add(std::string(9000, 'A')).has_value());
}

}  // namespace
}  // namespace nimbrel
