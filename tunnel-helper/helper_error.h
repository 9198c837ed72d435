#pragma once

#include <stdexcept>
#include <string_view>

namespace quil::helper {

enum class HelperErrorKind {
    unsignedCode,     // the helper's own signature unreadable or its team id malformed
    invalidRequest,   // input refused by the input policy, or a line over its limit
    busy,             // a prepare on an invalidated session or one that has a worker
    unavailable,      // a facility the helper needs gave nothing
    insecureStorage,  // the helper's data folder is not a root-only directory
};

// The helper's own failures. They stay inside the helper: clients only ever see the session's
// fixed texts and booleans, so the message carries nothing but the kind's name.
class HelperError : public std::runtime_error {
public:
    explicit HelperError(HelperErrorKind kind);

    HelperErrorKind kind() const noexcept { return m_kind; }
    static std::string_view kindName(HelperErrorKind kind) noexcept;

private:
    HelperErrorKind m_kind;
};

}  // namespace quil::helper
