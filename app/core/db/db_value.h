#pragma once

#include <QString>

#include <cstddef>
#include <variant>
#include <vector>

namespace SQLite {
class Statement;
}

namespace quil {

// A value bound to a statement parameter: SQL NULL, an integer or a text. Every value that
// reaches SQL goes through a parameter, never into the statement's text.
using DbValue = std::variant<std::nullptr_t, qint64, QString>;

// Binds `values` to the statement's parameters 1..n in order.
void bindValues(SQLite::Statement& statement, const std::vector<DbValue>& values);

}  // namespace quil
