#include "app/core/logging/file_printer.h"

#include "app/core/logging/spdlog_output.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace quil {

FilePrinter::FilePrinter(QString path) : m_path(std::move(path)) {}

FilePrinter::~FilePrinter() {
    flush();
}

QStringList FilePrinter::format(const LogRecord& record) {
    QStringList lines{timeOfDay(record) + QStringLiteral(" - [") + logLevelName(record.level).left(1) +
                      QStringLiteral("] ") + record.loggerName + QStringLiteral(": ") + record.message};
    if (record.error) {
        lines << record.error->toString();
    }
    if (!record.trace.empty()) {
        lines << record.trace.toString();
    }
    return lines;
}

void FilePrinter::onLog(const LogRecord& record) {
    std::lock_guard lock(m_mutex);
    if (!m_out && !m_openFailed) {
        try {
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(m_path.toStdString(),
                                                                            /*truncate=*/false);
            m_out = makeLineLogger("file", std::move(sink));
            m_out->flush_on(spdlog::level::warn);
        } catch (...) {
            // An unwritable file loses its lines; the app is not told (the console still has them).
            m_openFailed = true;
        }
    }
    if (m_out) {
        writeLines(*m_out, record.level, format(record));
    }
}

void FilePrinter::flush() {
    std::lock_guard lock(m_mutex);
    if (m_out) {
        try {
            m_out->flush();
        } catch (...) {
        }
    }
}

}  // namespace quil
