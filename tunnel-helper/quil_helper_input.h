#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quil::helper {

// The input policy of a prepare: what a client may hand to a worker that runs as root. The
// session checks it before anything runs and the worker checks it again on what it reads.
class QuilHelperInput {
public:
    static constexpr std::size_t kMaxCertificateBytes = 8192;
    static constexpr std::size_t kMaxConfigBytes = 2 * 1024 * 1024;
    static constexpr int kMaxDepth = 40;

    // Throws HelperError(invalidRequest) on a refusal, or the JSON parser's own error when the
    // configuration is not JSON; callers treat both alike.
    static void validate(std::string_view certificate, std::string_view config);

private:
    static void validateValue(const nlohmann::json& value, int depth);
};

}  // namespace quil::helper
