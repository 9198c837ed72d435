/*
 * Reads small text files in layers: one capped read delivers the raw bytes, the attribute reader
 * cuts them to a trimmed first line, and the firmware reader drops empty values and placeholders.
 * The device tree lookup starts from the raw read as well, but cuts at the first NUL instead of
 * the line break. An unreadable file travels up through these layers as an empty optional.
 */
#include "host/system_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

namespace quil::host::sysfs {
namespace {

namespace fs = std::filesystem;

// Every file read here is a line or a short table; a longer one is not what we expect.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

// Texts firmware writes where the maker left a field unset; compared without case.
constexpr std::array<std::string_view, 17> kFirmwarePlaceholders = {
    "to be filled by o.e.m.",
    "to be filled by oem",
    "system product name",
    "system manufacturer",
    "system name",
    "default string",
    "not applicable",
    "not specified",
    "not available",
    "none",
    "oem",
    "o.e.m.",
    "unknown",
    "undefined",
    "type1productconfigid",
    "product name",
    "manufacturer",
};

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7f can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The whole text has to match, so "Default String" is a placeholder and "Default String 2" is not.
// Entries of the table must be lower case to be found.
bool isPlaceholder(std::string_view text) {
    const std::string lower = lowerCase(text);
    return std::find(kFirmwarePlaceholders.begin(), kFirmwarePlaceholders.end(), lower) !=
           kFirmwarePlaceholders.end();
}

}  // namespace

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(kMaxFileBytes), '\0');
    in.read(text.data(), kMaxFileBytes);
    // A file shorter than the buffer sets the end and fail bits, so only the bad bit counts as a
    // failed read. An empty file gives an empty string, and a longer one is cut at the limit.
    if (in.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::string> readValue(const fs::path& path) {
    auto text = readFile(path);
    if (!text) {
        return std::nullopt;
    }
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    return std::string(trimmed(line));
}

std::optional<std::string> firmwareText(const fs::path& path) {
    auto value = readValue(path);
    if (!value || value->empty() || isPlaceholder(*value)) {
        return std::nullopt;
    }
    return value;
}

// The places are relative because joining an absolute path would discard `root`. A blank or
// placeholder model in the first place falls through to the second.
std::optional<std::string> deviceTreeModel(const fs::path& root) {
    // The device tree's model is one NUL-terminated string.
    for (const char* place : {"proc/device-tree/model", "sys/firmware/devicetree/base/model"}) {
        if (auto text = readFile(root / place)) {
            const std::string_view model =
                trimmed(std::string_view(*text).substr(0, text->find('\0')));
            if (!model.empty() && !isPlaceholder(model)) {
                return std::string(model);
            }
        }
    }
    return std::nullopt;
}

}  // namespace quil::host::sysfs
