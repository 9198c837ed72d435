#pragma once

#include <array>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

namespace nimbrel {

// Who may call a core. The app's plain-text core listens on a loopback port that every local
// user can reach, so each call must carry the secret the app gave `setup`, as the metadata
// "authorization: Bearer <secret>". The worker's core has no secret: mutual TLS has already
// admitted only registered clients. Only a digest of the secret is kept; it is compared in
// constant time and never logged.
class CallerCheck {
public:
    static constexpr std::string_view kMetadataKey = "authorization";
    static constexpr std::string_view kScheme = "Bearer ";

    // An empty secret admits every caller.
    explicit CallerCheck(std::string_view secret);

    // OK, or UNAUTHENTICATED when the call lacks the secret or carries another.
    [[nodiscard]] grpc::Status admit(const grpc::ServerContextBase& context) const;

private:
    bool m_open;
    std::array<unsigned char, 32> m_digest{};
};

}  // namespace nimbrel
