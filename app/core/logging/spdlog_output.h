#pragma once

#include "app/core/logging/logger.h"

#include <QStringList>

#include <memory>
#include <string>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace quil {

// spdlog carries our lines to their outputs and nothing more: the line formats are ours, so its
// own pattern is reduced to the bare text. Not registered in spdlog's global registry.
std::shared_ptr<spdlog::logger> makeLineLogger(const std::string& name,
                                               std::shared_ptr<spdlog::sinks::sink> sink);

// Writes each line, tagged with the record's level (an output may flush on levels). Never throws.
void writeLines(spdlog::logger& out, LogLevel level, const QStringList& lines) noexcept;

}  // namespace quil
