/*
 * Implements the app's error objects and the shared references to them. An AppError records where
 * it was raised; ErrorPtr::capture() takes an exception of whatever type and yields an AppError
 * view, keeping the app's own errors as they are and wrapping others in ForeignException. The
 * file-system helper at the end builds on the same classes.
 */
#include "app/core/error/app_error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <typeinfo>

namespace quil {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. On failure the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string currentExceptionTypeName() {
    // Has an answer only while a catch block is active, so capture() calls it from inside its
    // handlers.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : std::string("unknown");
}

}  // namespace

StackTrace StackTrace::current(std::source_location where) {
    StackTrace trace;
    trace.add(where);
    return trace;
}

void StackTrace::add(std::source_location where) {
    m_frames.push_back(where);
}

QString StackTrace::toString() const {
    QString out;
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
        const auto& frame = m_frames[i];
        if (i > 0) {
            out += QLatin1Char('\n');
        }
        out += QStringLiteral("#%1      quil/%2:%3:%4 (%5)")
                   .arg(i)
                   // The build maps the checkout's folder away, so file names are already project-relative.
                   .arg(QString::fromUtf8(frame.file_name()))
                   .arg(frame.line())
                   .arg(frame.column())
                   .arg(QString::fromUtf8(frame.function_name()));
    }
    return out;
}

bool operator==(const StackTrace& a, const StackTrace& b) {
    if (a.m_frames.size() != b.m_frames.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.m_frames.size(); ++i) {
        const auto& x = a.m_frames[i];
        const auto& y = b.m_frames[i];
        // File names are compared as text, since equal names from different translation units may
        // sit at different addresses. Function names are not compared.
        if (x.line() != y.line() || x.column() != y.column() ||
            std::string_view(x.file_name()) != std::string_view(y.file_name())) {
            return false;
        }
    }
    return true;
}

ErrorPtr ErrorPtr::current() {
    return capture(std::current_exception());
}

ErrorPtr ErrorPtr::capture(std::exception_ptr exception) {
    if (!exception) {
        return {};
    }
    try {
        // An exception_ptr can only be examined by throwing it. The AppError clause must stay
        // ahead of std::exception, its base, or the app's own errors would be wrapped as foreign
        // ones.
        std::rethrow_exception(exception);
    } catch (const AppError& error) {
        ErrorPtr out;
        out.m_holder = std::make_shared<const std::exception_ptr>(exception);
        // Points into the exception object itself, which m_holder keeps alive. This relies on
        // rethrowing by reference to the same object, as the Itanium C++ ABI does, rather than to
        // a copy.
        out.m_error = &error;
        return out;
    } catch (const std::bad_alloc&) {
        // make() comes back into capture() with a ForeignException, which the AppError clause
        // accepts, so the recursion ends after one step.
        return make(ForeignException(QStringLiteral("out of memory"), "OutOfMemoryError"));
    } catch (const std::exception& error) {
        return make(ForeignException(QString::fromUtf8(error.what()), currentExceptionTypeName()));
    } catch (...) {
        return make(ForeignException(QStringLiteral("unknown error"), currentExceptionTypeName()));
    }
}

// The original exception object is thrown, so callers can catch it by its own type, even though
// m_error shows only the AppError view.
void ErrorPtr::rethrow() const {
    if (m_holder && *m_holder) {
        std::rethrow_exception(*m_holder);
    }
    throw StateError(QStringLiteral("rethrow of an empty error"));
}

AppError::AppError(QString message, std::source_location where)
    : m_message(std::move(message)), m_trace(StackTrace::current(where)) {}

AppError::AppError(QString message, ErrorPtr cause, std::source_location where)
    : m_message(std::move(message)), m_cause(std::move(cause)), m_trace(StackTrace::current(where)) {}

AppError::~AppError() = default;

QString AppError::toString() const {
    const auto kind = QString::fromUtf8(kindName());
    return m_message.isEmpty() ? kind : kind + QStringLiteral(": ") + m_message;
}

const char* AppError::what() const noexcept {
    // Building the text can throw, but what() is noexcept, so a failure has to end here in a fixed
    // literal. The text is kept in m_what because the returned pointer must outlive this call.
    try {
        if (m_what.empty()) {
            m_what = toString().toStdString();
        }
        return m_what.c_str();
    } catch (...) {
        return "AppError";
    }
}

OsError::OsError(QString message, std::optional<long> osErrorNumber, std::source_location where)
    : AppError(std::move(message), where), m_errno(osErrorNumber) {}

FileSystemException::FileSystemException(QString message, QString path,
                                         std::optional<long> osErrorNumber,
                                         std::source_location where)
    : OsError(std::move(message), osErrorNumber, where), m_path(std::move(path)) {}

ForeignException::ForeignException(QString message, std::string typeName,
                                   std::source_location where)
    : AppError(std::move(message), where), m_typeName(std::move(typeName)) {}

void throwFileSystemError(const QString& message, const QString& path, int osError,
                          std::source_location where) {
    // The system's text is in the locale's encoding, hence fromLocal8Bit. "Creation failed" with
    // ENOENT typically becomes "Creation failed (No such file or directory)" and leaves as
    // PathNotFoundException.
    const QString text = message + QStringLiteral(" (") + QString::fromLocal8Bit(strerror(osError)) +
                         QStringLiteral(")");
    if (osError == ENOENT) {
        throw PathNotFoundException(text, path, osError, where);
    }
    throw FileSystemException(text, path, osError, where);
}

}  // namespace quil
