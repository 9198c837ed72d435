/*
 * Binds each value by the type its variant holds; SQLite numbers parameters from 1, so three
 * values fill 1, 2 and 3.
 */
#include "app/core/db/db_value.h"

#include <SQLiteCpp/Statement.h>

namespace quil {

void bindValues(SQLite::Statement& statement, const std::vector<DbValue>& values) {
    int index = 1;
    for (const auto& value : values) {
        if (const auto* number = std::get_if<qint64>(&value)) {
            statement.bind(index, static_cast<int64_t>(*number));
        } else if (const auto* text = std::get_if<QString>(&value)) {
            statement.bind(index, text->toStdString());
        } else {
            // The overload without a value binds NULL.
            statement.bind(index);
        }
        ++index;
    }
}

}  // namespace quil
