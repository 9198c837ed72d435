#pragma once

#include "app/core/logging/logger.h"

namespace quil {

// Gives an object of the infrastructure group (core service, repositories, HTTP client, native
// sources, preference entries) the logger named after its own class. Not for use in constructors:
// the class is the one being built so far.
class InfraLogger {
public:
    virtual ~InfraLogger() = default;

protected:
    const Logger& logger() const { return Logger::forClass(typeid(*this), LoggerGroup::infrastructure); }
};

}  // namespace quil
