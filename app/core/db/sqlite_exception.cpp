/*
 * Translates SQLiteCpp exceptions into the app's own errors: captureDbError() sorts the exception
 * in flight by type, and from() copies the text and both result codes.
 */
#include "app/core/db/sqlite_exception.h"

#include <SQLiteCpp/Exception.h>

namespace quil {

SqliteException::SqliteException(QString message, int resultCode, int extendedCode,
                                 std::source_location where)
    : AppError(std::move(message), where), m_resultCode(resultCode), m_extendedCode(extendedCode) {}

SqliteException SqliteException::from(const SQLite::Exception& error, std::source_location where) {
    return SqliteException(QString::fromUtf8(error.what()), error.getErrorCode(),
                           error.getExtendedErrorCode(), where);
}

}  // namespace quil

namespace quil {

ErrorPtr captureDbError() {
    try {
        // Throws the caller's exception again so the clauses below can sort it. With no exception
        // being handled, this ends the program through std::terminate.
        throw;
    } catch (const SQLite::Exception& error) {
        return ErrorPtr::make(SqliteException::from(error));
    } catch (...) {
        return ErrorPtr::current();
    }
}

}  // namespace quil
