#pragma once

#include "app/core/error/app_error.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

namespace quil {

// Levels and their priorities; a record passes when its priority reaches the threshold's.
enum class LogLevel { all = 0, debug = 2, info = 4, warning = 8, error = 16, off = 100 };

QString logLevelName(LogLevel level);

enum class LoggerGroup { application, infrastructure };

struct LogRecord {
    LogLevel level = LogLevel::info;
    QString message;
    QString loggerName;
    QDateTime time;  // local wall-clock time, microseconds kept in `micros`
    int micros = 0;  // 0..999999 within the second of `time`
    ErrorPtr error;
    StackTrace trace;
};

// A named logger. All loggers share one threshold and one output, which the logging front end
// installs; asking twice for one name gives the same logger. Safe from any thread.
class Logger {
public:
    static Logger& get(const QString& name, LoggerGroup group = LoggerGroup::application);
    // The logger named after a class, with its type arguments: "PreferencesEntry<bool, bool>".
    static Logger& forClass(const std::type_info& type, LoggerGroup group);
    // A class's name without namespaces, as loggers carry it.
    static QString classNameOf(const std::type_info& type);

    const QString& name() const { return m_name; }
    LoggerGroup group() const { return m_group; }

    void log(LogLevel level, const QString& message, const ErrorPtr& error = {},
             const StackTrace& trace = {}) const;
    // A message made only when the level passes the threshold.
    void log(LogLevel level, const std::function<QString()>& message, const ErrorPtr& error = {},
             const StackTrace& trace = {}) const;
    void debug(const QString& message) const { log(LogLevel::debug, message); }
    void info(const QString& message) const { log(LogLevel::info, message); }
    void warning(const QString& message, const ErrorPtr& error = {},
                 const StackTrace& trace = {}) const {
        log(LogLevel::warning, message, error, trace);
    }
    void error(const QString& message, const ErrorPtr& error = {},
               const StackTrace& trace = {}) const {
        log(LogLevel::error, message, error, trace);
    }
    bool isEnabled(LogLevel level) const;

    Logger(QString name, LoggerGroup group);

private:
    QString m_name;
    LoggerGroup m_group;
};

// The one output of every logger: the threshold and the sink that receives each passing record.
// The sink runs on the logging thread's side under a lock, so it must not log itself.
class LogOutput {
public:
    using Sink = std::function<void(const LogRecord&)>;

    static void setThreshold(LogLevel level);
    static LogLevel threshold();
    // Installs the sink and gives back the one it replaced; a null sink drops records.
    static Sink setSink(Sink sink);
};

}  // namespace quil
