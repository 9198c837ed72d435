/*
 * Judges a downloaded archive before it may be offered or installed. Verification opens the file
 * once and takes length, digest and signature from that one descriptor, starting with the length,
 * which costs no read. The look at the members is a separate call with a descriptor of its own,
 * and leaves the reading to a module loaded on first use. A step that fails ends in a refusal.
 */
#include "host/update_package.h"

#include "app/core/logging/logger.h"
#include "app/core/utils/module_entry.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/quil_helper_identity.h"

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

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("UpdatePackage"), LoggerGroup::infrastructure);
    return instance;
}

using ArchiveCheck = int (*)(int);

// libarchive and the compression libraries it brings load only when an update is checked: its
// reader is a module in the library folder beside the program's. The program is found through
// /proc/self/exe, never its name as started (a bare name would lead to the working folder).
// Loaded once and kept; without it no archive passes.
ArchiveCheck archiveModule() {
    // Threads arriving together still initialise this once. A null result is kept too, so a module
    // that failed to load is not tried again by this process.
    static const ArchiveCheck check = []() -> ArchiveCheck {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || !program.is_absolute()) {
            logger().error(QStringLiteral("update archives cannot be read: the program's folder is unknown"));
            return nullptr;
        }
        // /opt/q/bin/app leads to the module in /opt/q/lib.
        const auto path = program.parent_path().parent_path() / "lib" / UpdatePackage::kArchiveModuleName;
        return reinterpret_cast<ArchiveCheck>(moduleEntry(path, "quil_update_archive_holds_only_app_files", logger(),
                                                          QStringLiteral("the update archive module")));
    }();
    return check;
}

// Closes the descriptor it holds.
class OpenFile {
public:
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait; this way the open returns
    // and isRegular refuses it. A failed open leaves -1, which isRegular also answers with false.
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

// Hashes from the descriptor's present position and leaves it at the end of the file. An empty
// text means failure, as a finished SHA-256 gives 64 digits.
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
    // High half first: 0xa3 gives "a" (0xa3 >> 4 is 10), then "3". verify compares the texts as
    // they stand, so the case matters.
    for (unsigned int index = 0; index < size; ++index) {
        hex.push_back(kHex[digest[index] >> 4]);
        hex.push_back(kHex[digest[index] & 0x0f]);
    }
    return hex;
}

}  // namespace

UpdateTrust::UpdateTrust(std::string anchorPem, std::filesystem::path appExecutable)
    : m_anchorPem(std::move(anchorPem)), m_appExecutable(std::move(appExecutable)) {}

// Seeks to the start itself, because sha256Of has left the descriptor at the end. An empty anchor
// or program path refuses at once.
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
    // An empty digest is ruled out first, or a failed read would equal an empty `sha256Hex`.
    return !digest.empty() && digest == sha256Hex && trust.accepts(file.fd(), signatureDer);
}

bool UpdatePackage::holdsOnlyAppFiles(const std::filesystem::path& archive) {
    const OpenFile file(archive);
    const ArchiveCheck check = archiveModule();
    return file.isRegular() && check != nullptr && check(file.fd()) == 1;
}

}  // namespace quil::host
