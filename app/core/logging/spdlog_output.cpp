/*
 * Passes ready-made text lines to an spdlog logger that wraps one sink. The logger lets every
 * level through, so a line's level is there for the sink to act on, not to filter here.
 */
#include "app/core/logging/spdlog_output.h"

#include <spdlog/spdlog.h>

namespace quil {

namespace {

spdlog::level::level_enum spdlogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::all:
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warning: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
        // A record marked `off` is still written, at spdlog's highest message level.
        case LogLevel::off: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

}  // namespace

std::shared_ptr<spdlog::logger> makeLineLogger(const std::string& name,
                                               std::shared_ptr<spdlog::sinks::sink> sink) {
    auto out = std::make_shared<spdlog::logger>(name, std::move(sink));
    out->set_pattern("%v");
    // spdlog loggers start at info, which would drop the debug lines.
    out->set_level(spdlog::level::trace);
    // A failing output must stay silent: the default handler would print to stderr per line.
    out->set_error_handler([](const std::string&) {});
    return out;
}

void writeLines(spdlog::logger& out, LogLevel level, const QStringList& lines) noexcept {
    try {
        const auto spdLevel = spdlogLevel(level);
        for (const auto& line : lines) {
            // The view passed to `log` points into this array, so it must live until the call
            // returns. As a view, the text is not parsed as a format string, and braces in a line
            // come out unchanged.
            const QByteArray utf8 = line.toUtf8();
            out.log(spdlog::source_loc{}, spdLevel,
                    spdlog::string_view_t(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        }
    } catch (...) {
        // Printers never report errors to the code that logs.
    }
}

}  // namespace quil
