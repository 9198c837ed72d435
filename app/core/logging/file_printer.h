#pragma once

#include "app/core/logging/log_printer.h"
#include "app/core/logging/spdlog_output.h"

#include <QStringList>

#include <memory>
#include <mutex>

namespace quil {

// Appends records to a log file: the header line, then the error's text and the stack trace on
// lines of their own. The file is opened on the first record, in append mode, so that emptying it
// while it is open (the log repository does at every start) leaves no run of NUL bytes at its
// start. Lines of Warning and above are flushed at once, and the rest at exit, so the lines that
// explain a crash reach the disk.
class FilePrinter final : public LogPrinter {
public:
    explicit FilePrinter(QString path);
    ~FilePrinter() override;

    void onLog(const LogRecord& record) override;
    void flush() override;

    const QString& path() const { return m_path; }
    static QStringList format(const LogRecord& record);

private:
    QString m_path;
    std::mutex m_mutex;
    std::shared_ptr<spdlog::logger> m_out;
    bool m_openFailed = false;
};

}  // namespace quil
