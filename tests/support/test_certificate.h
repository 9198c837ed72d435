#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quil::test {

// A self-signed P-256 certificate and its key, made with OpenSSL for TLS tests. Nothing is
// written to disk.
struct TestCertificate {
    enum class Usage { server, client };

    struct Options {
        std::string commonName = "quil test";
        Usage usage = Usage::server;
        // A subject alternative name of type IP address, e.g. "127.0.0.1".
        std::optional<std::string> ipAddress;
        // Validity relative to now.
        std::chrono::seconds notBefore = std::chrono::seconds(-60);
        std::chrono::seconds notAfter = std::chrono::hours(24);
    };

    std::string certificatePem;
    std::string keyPem;

    static TestCertificate make(const Options& options);
    static TestCertificate server() { return make({}); }
    static TestCertificate client() {
        return make({.commonName = "quil client", .usage = Usage::client});
    }
};

}  // namespace quil::test
