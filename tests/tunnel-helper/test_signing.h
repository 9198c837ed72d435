#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quil::helper::test {

// A signing authority made inside a test: its anchor stands in for the helper's compiled-in
// one, and it signs files as any team and identifier the test names.
class TestSigningAuthority {
public:
    TestSigningAuthority();
    ~TestSigningAuthority();

    const std::string& anchorPem() const { return m_anchorPem; }
    // Writes `file`.sig, signed by a fresh leaf with OU = team and CN = identifier.
    void sign(const std::filesystem::path& file, const std::string& team,
              const std::string& identifier) const;

private:
    EVP_PKEY* m_key = nullptr;
    X509* m_anchor = nullptr;
    std::string m_anchorPem;
};

}  // namespace quil::helper::test
