/*
 * Keeps the process-wide table of named loggers and passes their records to one replaceable sink.
 * A call is checked against the shared threshold, then stamped and delivered while the sink's lock
 * is held, so records arrive one at a time. Loggers hold only a name and a group; threshold and
 * sink are global, so changing either affects all of them at once.
 */
#include "app/core/logging/logger.h"

#include <QHash>
#include <QRegularExpression>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quil {

namespace {

// Atomic, so level checks need no lock and a disabled call stays cheap.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::all)};

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold sinkMutex while they use the returned reference, since setSink replaces the object
// behind it. Being a local static, it is ready even for a log call made during static
// initialisation.
LogOutput::Sink& currentSink() {
    static LogOutput::Sink sink = [](const LogRecord& record) {
        // Until the logging front end installs its printers, records go to standard error.
        std::fprintf(stderr, "[%s] [%s] %s\n", qPrintable(logLevelName(record.level)),
                     qPrintable(record.loggerName), qPrintable(record.message));
    };
    return sink;
}

}  // namespace

QString logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::all: return QStringLiteral("All");
        case LogLevel::debug: return QStringLiteral("Debug");
        case LogLevel::info: return QStringLiteral("Info");
        case LogLevel::warning: return QStringLiteral("Warning");
        case LogLevel::error: return QStringLiteral("Error");
        case LogLevel::off: return QStringLiteral("Off");
    }
    // Reached only by a value outside the enumerators, such as one cast from an int.
    return QStringLiteral("Info");
}

Logger::Logger(QString name, LoggerGroup group) : m_name(std::move(name)), m_group(group) {}

Logger& Logger::get(const QString& name, LoggerGroup group) {
    static std::mutex mutex;
    // Loggers are never destroyed: references handed out stay valid for the whole run.
    static auto* table = new QHash<QString, Logger*>();
    std::lock_guard lock(mutex);
    // The name alone is the key. The group counts only on the first request; a later one with
    // another group gets the existing logger unchanged.
    auto it = table->find(name);
    if (it == table->end()) {
        it = table->insert(name, new Logger(name, group));
    }
    return **it;
}

QString Logger::classNameOf(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free, not
    // delete.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // If demangling fails, the raw type name is used, so the logger still has a name.
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
    static const QRegularExpression qualifier(QStringLiteral(R"((\(anonymous namespace\)|[A-Za-z_]\w*)::)"));
    // Removes each qualifier wherever it stands, including inside type arguments:
    // "quil::Entry<quil::Item>" becomes "Entry<Item>".
    return name.remove(qualifier);
}

Logger& Logger::forClass(const std::type_info& type, LoggerGroup group) {
    static std::mutex mutex;
    // Demangling costs more than a lookup; names of classes never change during a run.
    static auto* names = new std::unordered_map<std::type_index, QString>();
    QString name;
    {
        std::lock_guard lock(mutex);
        auto it = names->find(type);
        if (it == names->end()) {
            it = names->emplace(type, classNameOf(type)).first;
        }
        // Copied out so that this lock is released before get takes its own.
        name = it->second;
    }
    return get(name, group);
}

bool Logger::isEnabled(LogLevel level) const {
    // Off needs its own test: its priority of 100 would otherwise pass every threshold. At Info
    // (4), Warning (8) passes and Debug (2) does not.
    return level != LogLevel::off && static_cast<int>(level) >= g_threshold.load();
}

void Logger::log(LogLevel level, const std::function<QString()>& message, const ErrorPtr& error,
                 const StackTrace& trace) const {
    if (isEnabled(level)) {
        // The message is built before the sink's lock is taken, so building it may itself log.
        log(level, message(), error, trace);
    }
}

void Logger::log(LogLevel level, const QString& message, const ErrorPtr& error,
                 const StackTrace& trace) const {
    if (!isEnabled(level)) {
        return;
    }
    // Stamped under the output's lock, so lines from several threads keep their times in order.
    std::lock_guard lock(sinkMutex());
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    LogRecord record;
    record.level = level;
    record.message = message;
    record.loggerName = m_name;
    record.time = QDateTime::fromMSecsSinceEpoch(sinceEpoch.count() / 1000);
    // Both fields come from one reading and overlap: 5123456 microseconds give a time of 5123 ms
    // and 123456 here, milliseconds included.
    record.micros = static_cast<int>(sinceEpoch.count() % 1000000);
    record.error = error;
    record.trace = trace;
    if (currentSink()) {
        currentSink()(record);
    }
}

void LogOutput::setThreshold(LogLevel level) {
    g_threshold.store(static_cast<int>(level));
}

LogLevel LogOutput::threshold() {
    return static_cast<LogLevel>(g_threshold.load());
}

LogOutput::Sink LogOutput::setSink(Sink sink) {
    // Waits for a record being delivered. After this returns no thread is still inside the old
    // sink, so a caller may free what it used.
    std::lock_guard lock(sinkMutex());
    auto previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace quil
