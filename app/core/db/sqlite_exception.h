#pragma once

#include "app/core/error/app_error.h"

namespace SQLite {
class Exception;
}

namespace quil {

// A failure reported by SQLite, with its result codes. Raised where the SQLite call fails, so
// callers above the database never see the binding's own exception type.
class SqliteException : public AppError {
public:
    SqliteException(QString message, int resultCode, int extendedCode,
                    std::source_location where = std::source_location::current());
    static SqliteException from(const SQLite::Exception& error,
                                std::source_location where = std::source_location::current());

    std::string_view kindName() const override { return "SqliteException"; }
    int resultCode() const { return m_resultCode; }
    int extendedCode() const { return m_extendedCode; }

private:
    int m_resultCode;
    int m_extendedCode;
};

// A write whose values a table refuses before any SQL is sent (a missing required column, a
// name that is too short, a value the column cannot store).
QUIL_DECLARE_ERROR_KIND(InvalidDataException, AppError)

}  // namespace quil

namespace quil {

// The error being handled (call inside a catch block), with SQLite's own exceptions turned into
// SqliteException and everything else captured as ErrorPtr::current does.
ErrorPtr captureDbError();

}  // namespace quil
