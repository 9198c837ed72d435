#pragma once

#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quil {

class AppError;

// Where an error was raised and the places it passed on its way out. Source locations stand in
// for stack traces; paths are relative to the project folder so traces read the same anywhere.
class StackTrace {
public:
    StackTrace() = default;
    static StackTrace current(std::source_location where = std::source_location::current());

    void add(std::source_location where);
    bool empty() const { return m_frames.empty(); }
    const std::vector<std::source_location>& frames() const { return m_frames; }

    // One line per frame: "#0      quil/app/core/x.cpp:12:5 (function)".
    QString toString() const;

    friend bool operator==(const StackTrace& a, const StackTrace& b);

private:
    std::vector<std::source_location> m_frames;
};

// A shared, immutable reference to a thrown error. It keeps the original exception object alive,
// so it can be rethrown as its own type, and gives the AppError view of it. Foreign exceptions
// (standard library, third-party) are wrapped once into an AppError when captured.
class ErrorPtr {
public:
    ErrorPtr() = default;

    // Captures the exception currently being handled (call inside a catch block).
    static ErrorPtr current();
    static ErrorPtr capture(std::exception_ptr exception);
    template <typename E>
    static ErrorPtr make(E error) {
        return capture(std::make_exception_ptr(std::move(error)));
    }

    explicit operator bool() const { return m_error != nullptr; }
    const AppError* get() const { return m_error; }
    const AppError* operator->() const { return m_error; }
    const AppError& operator*() const { return *m_error; }
    template <typename E>
    const E* as() const {
        return dynamic_cast<const E*>(m_error);
    }
    std::exception_ptr exception() const { return m_holder ? *m_holder : nullptr; }
    [[noreturn]] void rethrow() const;

    // Identity, not value: two references are equal when they name the same error object.
    friend bool operator==(const ErrorPtr& a, const ErrorPtr& b) { return a.m_error == b.m_error; }

private:
    std::shared_ptr<const std::exception_ptr> m_holder;
    const AppError* m_error = nullptr;
};

// The three kinds a failure value of the general layers can be of. Only `unexpected` carries
// behaviour: the product event log follows it to the error it wraps.
enum class FailureKind { unexpected, expected, expectedMeasured };

// Root of every error the app raises. `kindName` is the error's kind as the product records and
// shows it ("FormatException", "StateError", …); the virtual hooks let classifiers read a cause's
// operating-system error, RPC status or platform code without knowing the concrete type.
class AppError : public std::exception {
public:
    explicit AppError(QString message, std::source_location where = std::source_location::current());
    AppError(QString message, ErrorPtr cause,
             std::source_location where = std::source_location::current());
    ~AppError() override;
    AppError(const AppError&) = default;
    AppError& operator=(const AppError&) = default;

    virtual std::string_view kindName() const { return "Exception"; }
    // Text form used in logs: "Kind: message" unless a subclass defines its own.
    virtual QString toString() const;

    const QString& message() const { return m_message; }
    const ErrorPtr& cause() const { return m_cause; }
    const StackTrace& trace() const { return m_trace; }
    void addFrame(std::source_location where) { m_trace.add(where); }

    // An error that only wraps another (a stage failure, an unexpected failure value) names the
    // wrapped error here; classifiers look through such wrappers to find the real cause.
    virtual ErrorPtr wrapped() const { return {}; }
    virtual std::optional<FailureKind> failureKind() const { return std::nullopt; }
    virtual std::optional<long> osErrorNumber() const { return std::nullopt; }
    virtual std::optional<int> rpcStatus() const { return std::nullopt; }
    virtual std::optional<QString> platformCode() const { return std::nullopt; }

    const char* what() const noexcept override;

private:
    QString m_message;
    ErrorPtr m_cause;
    StackTrace m_trace;
    mutable std::string m_what;
};

// Declares a plain error kind whose kind name is its class name.
#define QUIL_DECLARE_ERROR_KIND(Name, Base)                                \
    class Name : public Base {                                             \
    public:                                                                \
        using Base::Base;                                                  \
        std::string_view kindName() const override { return #Name; }      \
    };

QUIL_DECLARE_ERROR_KIND(FormatException, AppError)
QUIL_DECLARE_ERROR_KIND(StateError, AppError)
QUIL_DECLARE_ERROR_KIND(ArgumentError, AppError)
QUIL_DECLARE_ERROR_KIND(UnsupportedError, AppError)
QUIL_DECLARE_ERROR_KIND(AssertionError, AppError)
QUIL_DECLARE_ERROR_KIND(TimeoutException, AppError)
QUIL_DECLARE_ERROR_KIND(HandshakeException, AppError)
QUIL_DECLARE_ERROR_KIND(CancelledException, AppError)

// An error of the operating system, keeping its error number.
class OsError : public AppError {
public:
    OsError(QString message, std::optional<long> osErrorNumber,
            std::source_location where = std::source_location::current());
    std::optional<long> osErrorNumber() const override { return m_errno; }

private:
    std::optional<long> m_errno;
};

class SocketException : public OsError {
public:
    using OsError::OsError;
    std::string_view kindName() const override { return "SocketException"; }
};

// A host name that could not be resolved. The product records it as a socket error, like
// every other failure to reach a peer; callers that must tell it apart test for this class.
class HostLookupException : public SocketException {
public:
    using SocketException::SocketException;
};

class FileSystemException : public OsError {
public:
    FileSystemException(QString message, QString path, std::optional<long> osErrorNumber,
                        std::source_location where = std::source_location::current());
    std::string_view kindName() const override { return "FileSystemException"; }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// The more specific file-system kind for a path that does not exist.
class PathNotFoundException : public FileSystemException {
public:
    using FileSystemException::FileSystemException;
    std::string_view kindName() const override { return "PathNotFoundException"; }
};

// A foreign exception (std::exception or anything else) wrapped once at the boundary.
class ForeignException : public AppError {
public:
    ForeignException(QString message, std::string typeName,
                     std::source_location where = std::source_location::current());
    std::string_view kindName() const override { return m_typeName; }

private:
    std::string m_typeName;
};

// Raises a FileSystemException for the current errno, choosing PathNotFoundException for ENOENT.
[[noreturn]] void throwFileSystemError(const QString& message, const QString& path, int osError,
                                       std::source_location where = std::source_location::current());

}  // namespace quil
