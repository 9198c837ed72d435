#pragma once

#include <string>

namespace quil {

// `length` characters, each drawn independently and uniformly from a-z, A-Z and 0-9 by the
// system's cryptographically secure random source. Throws StateError when that source fails.
std::string generateRandomPassword(std::size_t length);

}  // namespace quil
