/*
 * Reads from an open 64-bit little-endian ELF file which libraries it needs and where it asks for
 * them to be searched. The file is mapped, its program headers are collected, and each dynamic
 * segment is walked for string offsets that are then resolved through the string table. Every
 * position taken from the file passes through the bounds checks of `MappedFile`, so a damaged file
 * gives no result instead of a read outside the mapping. A single unreadable entry or name
 * discards the whole result, never leaving a partial list.
 */
#include "tunnel-helper/elf_dynamic.h"

#include <elf.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quil::helper {
namespace {

// A read-only view of the whole file, unmapped when it goes.
class MappedFile {
public:
    // An empty file or a failed call leaves the object unmapped with size 0, and each later read
    // then returns none. The descriptor is only borrowed and is not closed here.
    explicit MappedFile(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_size <= 0) {
            return;
        }
        void* address = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                               MAP_PRIVATE, fd, 0);
        if (address != MAP_FAILED) {
            m_data = static_cast<const unsigned char*>(address);
            m_size = static_cast<std::size_t>(status.st_size);
        }
    }
    ~MappedFile() {
        if (m_data != nullptr) {
            ::munmap(const_cast<unsigned char*>(m_data), m_size);
        }
    }
    // A copy would unmap the same memory a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // A copy of the `T` at `offset`, or none when it does not lie inside the file.
    template <typename T>
    std::optional<T> at(std::uint64_t offset) const {
        // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file a
        // 16-byte value fits at 84 but not at 85.
        if (m_data == nullptr || offset > m_size || m_size - offset < sizeof(T)) {
            return std::nullopt;
        }
        T value;
        // The offset may not be aligned for `T`, so the bytes are copied instead of read through a
        // cast pointer.
        std::memcpy(&value, m_data + offset, sizeof value);
        return value;
    }
    // The NUL-terminated text at `offset` inside [begin, end), or none.
    std::optional<std::string> text(std::uint64_t begin, std::uint64_t end,
                                     std::uint64_t offset) const {
        // Clamping to the file's size keeps a table that claims to be longer than the file inside
        // the mapping.
        end = std::min<std::uint64_t>(end, m_size);
        if (begin > end || offset >= end - begin) {
            return std::nullopt;
        }
        const auto* start = reinterpret_cast<const char*>(m_data + begin + offset);
        const auto length = ::strnlen(start, end - begin - offset);
        // No NUL was found before the end of the range, so the text is unterminated and refused.
        if (length == end - begin - offset) {
            return std::nullopt;
        }
        return std::string(start, length);
    }

private:
    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace

std::optional<ElfDynamic> ElfDynamic::read(int fd) {
    const MappedFile file(fd);
    const auto header = file.at<Elf64_Ehdr>(0);
    // The entry size must match because the loop below steps through the table by
    // sizeof(Elf64_Phdr).
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
        header->e_phentsize != sizeof(Elf64_Phdr)) {
        return std::nullopt;
    }
    // All headers are gathered first, since the segment that holds the string table may be listed
    // after the dynamic one.
    std::vector<Elf64_Phdr> segments;
    for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
        const auto segment = file.at<Elf64_Phdr>(header->e_phoff + i * sizeof(Elf64_Phdr));
        if (!segment) {
            return std::nullopt;
        }
        segments.push_back(*segment);
    }
    // The string table is named by its address once loaded; the segment holding it gives its
    // place in the file.
    const auto fileOffset = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
        for (const auto& segment : segments) {
            // Compared with the size in the file, not in memory, as bytes beyond it are
            // zero-filled at load and have no file position. With p_vaddr 0x1000 and p_offset
            // 0x400, address 0x1234 becomes 0x634.
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address - segment.p_vaddr < segment.p_filesz) {
                return address - segment.p_vaddr + segment.p_offset;
            }
        }
        return std::nullopt;
    };

    // A file without a dynamic segment, such as a static executable, gives an empty result, which
    // differs from none.
    ElfDynamic result;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) {
            continue;
        }
        // Only offsets are kept during the walk, because the string table's entry may come after
        // the names that depend on it.
        std::vector<std::uint64_t> needed;
        std::vector<std::uint64_t> paths;
        std::optional<std::uint64_t> strings;
        std::uint64_t stringsSize = 0;
        for (std::uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= segment.p_filesz;
             offset += sizeof(Elf64_Dyn)) {
            const auto entry = file.at<Elf64_Dyn>(segment.p_offset + offset);
            if (!entry) {
                return std::nullopt;
            }
            if (entry->d_tag == DT_NULL) {
                break;
            }
            switch (entry->d_tag) {
                case DT_NEEDED:
                    needed.push_back(entry->d_un.d_val);
                    break;
                // Both kinds share one list, in the order they appear.
                case DT_RUNPATH:
                case DT_RPATH:
                    paths.push_back(entry->d_un.d_val);
                    break;
                case DT_STRTAB:
                    strings = fileOffset(entry->d_un.d_ptr);
                    break;
                case DT_STRSZ:
                    stringsSize = entry->d_un.d_val;
                    break;
                default:
                    break;
            }
        }
        // The table is required only when there is something to look up, and this check is what
        // lets `text` dereference `strings`.
        if ((!needed.empty() || !paths.empty()) && !strings) {
            return std::nullopt;
        }
        const auto text = [&](std::uint64_t offset) {
            return file.text(*strings, *strings + stringsSize, offset);
        };
        for (const auto offset : needed) {
            auto name = text(offset);
            if (!name) {
                return std::nullopt;
            }
            result.needed.push_back(std::move(*name));
        }
        for (const auto offset : paths) {
            const auto list = text(offset);
            if (!list) {
                return std::nullopt;
            }
            std::string_view rest = *list;
            while (!rest.empty()) {
                // Splits at colons and keeps empty parts between them: "/a::/b" gives "/a", "" and
                // "/b". Entries are stored as written, with nothing expanded.
                const auto end = rest.find(':');
                result.searchPaths.emplace_back(rest.substr(0, end));
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            }
        }
    }
    return result;
}

}  // namespace quil::helper
