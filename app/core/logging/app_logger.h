#pragma once

#include "app/core/logging/logger.h"

namespace quil {

// Gives an object of the application group (state holders of the interface) the logger named
// after its own class. Not for use in constructors: the class is the one being built so far.
class AppLogger {
public:
    virtual ~AppLogger() = default;

protected:
    const Logger& logger() const { return Logger::forClass(typeid(*this), LoggerGroup::application); }
};

}  // namespace quil
