#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

namespace quil {

// The one text form of a number in a report's diagnostic tree, shared by the preliminary cause,
// the export document and the report screen, so the operator reads the same digits everywhere.
// An integer the JSON gave in plain decimal stays as written. Any other number is written in the
// shortest decimal that reads back to the same value: positional from 1e-6 up to below 1e21,
// with ".0" after a whole value (12.0, 1000.0, 0.000001), else with an exponent (1e+21, 1.5e-7).
// `number` must be a JSON number.
QString blackBoxNumberText(const nlohmann::ordered_json& number);

}  // namespace quil
