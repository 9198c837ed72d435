#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Reading the small text files the kernel and the firmware publish (sysfs, procfs, the device
// tree). Every read is capped at 64 KiB: these files are a line or a short table.
namespace quil::host::sysfs {

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);
// Without blanks, line breaks and NULs at either end.
std::string_view trimmed(std::string_view text);
// The first line of an attribute, without its blanks; none when unreadable.
std::optional<std::string> readValue(const std::filesystem::path& path);
// A firmware text worth showing, or none for an empty one or a maker's placeholder
// ("To be filled by O.E.M.", "System Product Name", …).
std::optional<std::string> firmwareText(const std::filesystem::path& path);
// The device tree's model below `root`, or none.
std::optional<std::string> deviceTreeModel(const std::filesystem::path& root);

}  // namespace quil::host::sysfs
