#pragma once

#include "app/core/logging/log_printer.h"
#include "app/core/logging/spdlog_output.h"

#include <QStringList>

#include <memory>

namespace quil {

// Prints records to standard output (or to the sink a test gives): the header line, then the
// stack trace. The record's error is left out here; the file has it.
class ConsolePrinter final : public LogPrinter {
public:
    ConsolePrinter();
    explicit ConsolePrinter(std::shared_ptr<spdlog::sinks::sink> sink);
    ~ConsolePrinter() override;

    void onLog(const LogRecord& record) override;
    void flush() override;

    static QStringList format(const LogRecord& record);

private:
    std::shared_ptr<spdlog::logger> m_out;
};

}  // namespace quil
