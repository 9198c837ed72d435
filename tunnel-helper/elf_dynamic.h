#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quil::helper {

// What a shared library asks of the dynamic loader: the libraries it needs and the folders it
// names to find them in (RUNPATH and the older RPATH). Read from the file the loader will map,
// so the worker can check everything that loading a library would bring in.
struct ElfDynamic {
    std::vector<std::string> needed;
    std::vector<std::string> searchPaths;

    // The dynamic section of a 64-bit little-endian ELF file open at `fd`, or none when the
    // file is not such a file or its tables point outside it.
    static std::optional<ElfDynamic> read(int fd);
};

}  // namespace quil::helper
