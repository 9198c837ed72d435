#pragma once

#include "app/core/logging/console_printer.h"
#include "app/core/logging/log_printer.h"

#include <memory>
#include <utility>
#include <vector>

namespace quil {

// The process-wide sink of every logger once start-up has set it up, in three stages entered in
// order: console only at All (`preInit`), console and "app.log" at All (`init`), the same at Info
// (`postInit`). Safe from any thread: records reach it one at a time under the log output's lock.
class LoggerController {
public:
    LoggerController(std::shared_ptr<ConsolePrinter> console,
                     std::vector<std::pair<QString, std::unique_ptr<LogPrinter>>> printers);

    static void preInit();
    // Makes the file printer on `appLogPath` and the controller, and makes it the output.
    static void init(const QString& appLogPath);
    // Lowers the detail to Info for the rest of the run. A StateError before `init`.
    static void postInit();
    // The controller made by `init`, or null.
    static LoggerController* instance();
    // Replaces the console printer of the stages made after it (tests give one on their own
    // sink); null goes back to standard output.
    static void setConsoleForTests(std::shared_ptr<ConsolePrinter> console);
    // Writes out what the outputs still buffer (the app calls it on its way out).
    static void flushAll();

    // The console first, then each printer in the order it was added.
    void onLog(const LogRecord& record);

private:
    std::shared_ptr<ConsolePrinter> m_console;
    std::vector<std::pair<QString, std::unique_ptr<LogPrinter>>> m_printers;
};

}  // namespace quil
