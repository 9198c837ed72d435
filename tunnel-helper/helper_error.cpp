/*
 * Gives each error kind a fixed name, which the constructor copies into the exception's message,
 * so what() and kindName agree.
 */
#include "tunnel-helper/helper_error.h"

#include <string>

namespace quil::helper {

HelperError::HelperError(HelperErrorKind kind)
    : std::runtime_error(std::string(kindName(kind))), m_kind(kind) {}

std::string_view HelperError::kindName(HelperErrorKind kind) noexcept {
    switch (kind) {
        case HelperErrorKind::unsignedCode:
            return "unsigned";
        case HelperErrorKind::invalidRequest:
            return "invalidRequest";
        case HelperErrorKind::busy:
            return "busy";
        case HelperErrorKind::unavailable:
            return "unavailable";
        case HelperErrorKind::insecureStorage:
            return "insecureStorage";
    }
    // Reached only by a value outside the enumerators; without a default label a compiler can warn
    // about a kind that has no case.
    return "unknown";
}

}  // namespace quil::helper
