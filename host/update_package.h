#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::host {

// Who may sign an update: a signer chaining to the anchor this build trusts, of the team that
// signed the running app, with the identifier of update packages. The team is read from the
// app's own signature each time (as the helper reads its own), so a build configured for another
// team accepts only that team's packages. A default value trusts nothing.
class UpdateTrust {
public:
    static constexpr auto kIdentifier = "local.tarsen.quilvpn.update";

    UpdateTrust() = default;
    // `appExecutable` is the file whose ".sig" names the team: the running program, or a signed
    // stand-in in tests.
    UpdateTrust(std::string anchorPem, std::filesystem::path appExecutable);

    // Whether `signatureDer` signs the content of `fd` (read from its start) as an update of the
    // app's team.
    bool accepts(int fd, std::string_view signatureDer) const;

private:
    std::string m_anchorPem;
    std::filesystem::path m_appExecutable;
};

// Checks of a downloaded update archive. Both open the file without following a link and read
// it in pieces; neither throws.
class UpdatePackage {
public:
    // Reads the archives for holdsOnlyAppFiles, from the library folder beside the program's.
    static constexpr auto kArchiveModuleName = "libquil-update-archive.so";

    // The file at `archive` is exactly `length` bytes long, has the SHA-256 `sha256Hex`, and
    // `signatureDer` signs it as `trust` demands.
    static bool verify(const std::filesystem::path& archive, std::int64_t length, const std::string& sha256Hex,
                       std::string_view signatureDer, const UpdateTrust& trust);

    // The archive is a gzip-compressed tar of at least one entry, every entry a folder or a
    // regular file named below "bin/" or "lib/" (or one of those folders), with no ".." or "."
    // step, no link of either kind and no mode beyond 0755: root unpacks it as it stands, so
    // nothing in it may reach outside the app's folders or become set-user-id.
    static bool holdsOnlyAppFiles(const std::filesystem::path& archive);
};

}  // namespace quil::host
