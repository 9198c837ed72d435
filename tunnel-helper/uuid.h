#pragma once

#include <string>

namespace quil::helper {

// Random (version 4) UUIDs in canonical upper-case text, from the system's secure generator.
class Uuid {
public:
    static std::string random();
};

}  // namespace quil::helper
