#include "host/update_package.h"

#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/quil_helper_identity.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

namespace quil::host {
namespace {

// Closes the descriptor it holds.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {}
    ~OpenFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return m_fd; }
    // A regular file: a FIFO or device in its place is never read.
    bool isRegular(off_t* size = nullptr) const {
        struct stat status {};
        if (m_fd < 0 || ::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            return false;
        }
        if (size != nullptr) {
            *size = status.st_size;
        }
        return true;
    }

private:
    int m_fd;
};

std::string sha256Of(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return {};
    }
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int index = 0; index < size; ++index) {
        hex.push_back(kHex[digest[index] >> 4]);
        hex.push_back(kHex[digest[index] & 0x0f]);
    }
    return hex;
}

// "bin", "lib" or a path below one of them, in the forms tar writes ("./" before, "/" after a
// folder), with no empty, "." or ".." step and no control character.
bool isAppPath(std::string_view path) {
    if (path.starts_with("./")) {
        path.remove_prefix(2);
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return false;
    }
    bool first = true;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        if (step.empty() || step == "." || step == ".." || (first && step != "bin" && step != "lib")) {
            return false;
        }
        for (const char c : step) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return false;
            }
        }
        first = false;
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

bool isAppEntry(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    return path != nullptr && (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(entry) == nullptr &&
           archive_entry_symlink(entry) == nullptr && (archive_entry_perm(entry) & ~mode_t{0755}) == 0 &&
           isAppPath(path);
}

}  // namespace

UpdateTrust::UpdateTrust(std::string anchorPem, std::filesystem::path appExecutable)
    : m_anchorPem(std::move(anchorPem)), m_appExecutable(std::move(appExecutable)) {}

bool UpdateTrust::accepts(int fd, std::string_view signatureDer) const {
    if (m_anchorPem.empty() || m_appExecutable.empty() || ::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    const helper::QuilHelperIdentity identity(m_anchorPem, m_appExecutable);
    try {
        return identity.satisfiesDescriptor(fd, signatureDer, identity.requirement(kIdentifier));
    } catch (const helper::HelperError&) {
        // The running app carries no valid signature: no team to trust.
        return false;
    }
}

bool UpdatePackage::verify(const std::filesystem::path& archive, std::int64_t length, const std::string& sha256Hex,
                           std::string_view signatureDer, const UpdateTrust& trust) {
    const OpenFile file(archive);
    off_t size = 0;
    if (!file.isRegular(&size) || size != length) {
        return false;
    }
    const std::string digest = sha256Of(file.fd());
    return !digest.empty() && digest == sha256Hex && trust.accepts(file.fd(), signatureDer);
}

bool UpdatePackage::holdsOnlyAppFiles(const std::filesystem::path& archive) {
    const OpenFile file(archive);
    if (!file.isRegular()) {
        return false;
    }
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_fd(reader.get(), file.fd(), 64 * 1024) != ARCHIVE_OK) {
        return false;
    }
    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            return entries > 0;
        }
        // Compressed with gzip, as its name says and the install command reads it.
        if (status != ARCHIVE_OK || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP ||
            !isAppEntry(entry) || archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            return false;
        }
        ++entries;
    }
}

}  // namespace quil::host
