#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quil::service {

// The stand-in's own certificate authority and the server certificate it signs, kept in the data
// folder: "ca.pem" (the one file a client needs to trust the service), "ca-key.pem",
// "server.pem" and "server-key.pem" (keys 0600). All keys are P-256. The CA is made once and
// kept, so a client that trusted it keeps trusting the service across restarts; the server
// certificate (for "localhost" and 127.0.0.1) is made again when it is missing, close to its end
// or no longer signed by the CA.
class LocalAuthority {
public:
    [[nodiscard]] static std::expected<LocalAuthority, std::string> loadOrCreate(const std::filesystem::path& folder);

    const std::filesystem::path& caPath() const { return m_caPath; }
    const std::filesystem::path& certificatePath() const { return m_certificatePath; }
    const std::filesystem::path& keyPath() const { return m_keyPath; }
    const std::string& caPem() const { return m_caPem; }

private:
    std::filesystem::path m_caPath;
    std::filesystem::path m_certificatePath;
    std::filesystem::path m_keyPath;
    std::string m_caPem;
};

}  // namespace quil::service
