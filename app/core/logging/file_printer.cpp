#include "app/core/logging/file_printer.h"

#include "app/core/files/private_folder.h"
#include "app/core/logging/spdlog_output.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace quil {

namespace {

// Makes the log file's folder and the file itself private to the user; false when either fails.
bool preparePrivateFile(const QString& path) {
    try {
        PrivateFolder::ensure(QFileInfo(path).absolutePath(), QStringLiteral("Creation failed"));
    } catch (const FileSystemException&) {
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

FilePrinter::FilePrinter(QString path) : m_path(std::move(path)) {}

FilePrinter::~FilePrinter() {
    flush();
}

QStringList FilePrinter::format(const LogRecord& record) {
    QStringList lines{timeOfDay(record) + QStringLiteral(" - [") +
                      logLevelName(record.level).left(1) + QStringLiteral("] ") +
                      record.loggerName + QStringLiteral(": ") + oneLine(record.message)};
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
        // spdlog retries a failing open with sleeps in between; a file that can't be opened for
        // appending is given up at once instead, without stalling every logging thread.
        // The file is made (or kept) 0600 before spdlog opens it: its own opening would make it
        // readable by everyone.
        if (!preparePrivateFile(m_path)) {
            m_openFailed = true;
            return;
        }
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
