/*
 * Moves the process through its logging stages by replacing the sink and threshold of LogOutput.
 * Each record then goes from the sink to the controller, which passes it to the console and the
 * file printer. The console and the current controller live in process-wide slots guarded by one
 * mutex, which the static methods take; onLog does not.
 */
#include "app/core/logging/logger_controller.h"

#include "app/core/logging/file_printer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quil {

namespace {

// Taken before the log output's lock, because the stages call setSink while holding it. Code run
// by a sink must therefore not take this one, or two threads could block each other.
std::mutex& stageMutex() {
    static std::mutex mutex;
    return mutex;
}

// The outputs are never destroyed: a thread or a static destructor may still log during exit.
std::shared_ptr<ConsolePrinter>& consolePrinter() {
    static auto* console = new std::shared_ptr<ConsolePrinter>();
    return *console;
}

std::unique_ptr<LoggerController>& controller() {
    static auto* instance = new std::unique_ptr<LoggerController>();
    return *instance;
}

// The caller must hold stageMutex. The exit handler is registered along with the console's
// creation.
std::shared_ptr<ConsolePrinter> ensureConsole() {
    auto& console = consolePrinter();
    if (!console) {
        console = std::make_shared<ConsolePrinter>();
        // Buffered lines of Info and below would otherwise be lost when the process exits.
        std::atexit([]() { LoggerController::flushAll(); });
    }
    return console;
}

}  // namespace

LoggerController::LoggerController(std::shared_ptr<ConsolePrinter> console,
                                   std::vector<std::pair<QString, std::unique_ptr<LogPrinter>>> printers)
    : m_console(std::move(console)), m_printers(std::move(printers)) {}

void LoggerController::preInit() {
    std::lock_guard lock(stageMutex());
    auto console = ensureConsole();
    // The sink holds its own share of the console, so replacing the shared slot later can't free
    // it in use.
    LogOutput::setSink([console](const LogRecord& record) { console->onLog(record); });
    LogOutput::setThreshold(LogLevel::all);
}

void LoggerController::init(const QString& appLogPath) {
    std::lock_guard lock(stageMutex());
    std::vector<std::pair<QString, std::unique_ptr<LogPrinter>>> printers;
    printers.emplace_back(QStringLiteral("app"), std::make_unique<FilePrinter>(appLogPath));
    auto next = std::make_unique<LoggerController>(ensureConsole(), std::move(printers));
    // The swap below moves only ownership, so this address stays valid for the sink.
    auto* raw = next.get();
    // The old controller stays alive until the new sink is in place, so no record meets a freed one.
    LogOutput::setSink([raw](const LogRecord& record) { raw->onLog(record); });
    // Afterwards `next` holds the previous controller, if there was one, and frees it on return;
    // its file printer flushes as it is destroyed.
    std::swap(controller(), next);
    LogOutput::setThreshold(LogLevel::all);
}

void LoggerController::postInit() {
    std::lock_guard lock(stageMutex());
    auto* current = controller().get();
    if (current == nullptr) {
        throw StateError(QStringLiteral("LoggerController.init has not run"));
    }
    // Set again so that the controller receives records even if another sink was installed after
    // init.
    LogOutput::setSink([current](const LogRecord& record) { current->onLog(record); });
    LogOutput::setThreshold(LogLevel::info);
}

void LoggerController::setConsoleForTests(std::shared_ptr<ConsolePrinter> console) {
    std::lock_guard lock(stageMutex());
    if (console) {
        // Run for its side effect: it makes sure the exit flush is registered before the slot is
        // overwritten.
        ensureConsole();
    }
    // A controller already made keeps the console it was given. A null here makes the next
    // ensureConsole build a standard output printer.
    consolePrinter() = std::move(console);
}

// The pointer is good only until another init replaces the controller.
LoggerController* LoggerController::instance() {
    std::lock_guard lock(stageMutex());
    return controller().get();
}

// Flushes the printers directly, not through the sink, so it doesn't wait for the log output's
// lock. Before any stage has run both slots are empty and nothing happens.
void LoggerController::flushAll() {
    std::lock_guard lock(stageMutex());
    if (auto& console = consolePrinter()) {
        console->flush();
    }
    if (auto& current = controller()) {
        for (auto& [name, printer] : current->m_printers) {
            printer->flush();
        }
    }
}

// Takes no lock of its own and relies on the log output's lock to keep records from interleaving
// between printers.
void LoggerController::onLog(const LogRecord& record) {
    m_console->onLog(record);
    for (auto& [name, printer] : m_printers) {
        printer->onLog(record);
    }
}

}  // namespace quil
