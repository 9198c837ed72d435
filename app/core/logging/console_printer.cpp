/*
 * Renders a record as one header entry, followed by the trace when there is one, and writes both
 * through a single spdlog logger at the record's level. Both constructors end in the one taking a
 * sink, so output is set up in one place.
 */
#include "app/core/logging/console_printer.h"

#include "app/core/logging/spdlog_output.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quil {

ConsolePrinter::ConsolePrinter() : ConsolePrinter(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {}

ConsolePrinter::ConsolePrinter(std::shared_ptr<spdlog::sinks::sink> sink)
    : m_out(makeLineLogger("console", std::move(sink))) {}

ConsolePrinter::~ConsolePrinter() = default;

QStringList ConsolePrinter::format(const LogRecord& record) {
    const QString level = QLatin1Char('[') + logLevelName(record.level).toUpper() + QLatin1Char(']');
    // Padding to ten keeps logger names in one column: "[INFO]" gains four spaces, "[WARNING]"
    // one.
    QStringList lines{timeOfDay(record) + QLatin1Char(' ') + level.leftJustified(10) +
                      QStringLiteral(" [") + record.loggerName + QStringLiteral("] ") +
                      oneLine(record.message)};
    if (!record.trace.empty()) {
        lines << record.trace.toString();
    }
    return lines;
}

void ConsolePrinter::onLog(const LogRecord& record) {
    writeLines(*m_out, record.level, format(record));
}

void ConsolePrinter::flush() {
    m_out->flush();
}

}  // namespace quil
