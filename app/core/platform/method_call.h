#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// One call on a method channel, in either direction. Byte data travels as binary values.
struct MethodCall {
    QString method;
    nlohmann::ordered_json arguments;
};

}  // namespace quil
