#pragma once

#include <string>

namespace quil::helper {

// Random (version 4) UUIDs in canonical upper-case text, from the system's secure generator.
class Uuid {
public:
    static std::string random();
    // Whether `text` is a UUID in canonical form (8-4-4-4-12 hexadecimal digits, either case).
    static bool isValid(const std::string& text);
};

}  // namespace quil::helper
