/*
 * Tests the two checks an update archive goes through: which entries it may hold, and whether its
 * length, digest and signature match under a given trust. Both checks take a path, so each case
 * first writes a real file into the fixture's temporary folder. The second test builds one sound
 * set of inputs, shows that it is accepted, and then spoils one thing at a time.
 */
#include "host/update_package.h"

#include "tests/support/update_feed_rig.h"
#include "tests/tunnel-helper/test_signing.h"

#include <openssl/evp.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the caller hands the path on. An existing file is truncated.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, because the first iterator already equals
// the end iterator.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class UpdatePackageTest : public ::testing::Test {
protected:
    // Using a name again overwrites the earlier file, and the tests count on this for "a.tar.gz",
    // "to-sign" and "u.tar.gz".
    fs::path file(const std::string& name, const std::string& content) const {
        const fs::path path = fs::path(m_dir.path().toStdString()) / name;
        writeFile(path, content);
        return path;
    }

    // Each test gets its own fixture object, so this folder and all in it go away when that test
    // ends.
    QTemporaryDir m_dir;
};

TEST_F(UpdatePackageTest, OnlyFoldersAndPlainFilesOfTheAppsFoldersPass) {
    // A harmless entry. Rows that pair it with a bad one show that a single bad entry refuses the
    // whole archive. Modes matter too: 0775 differs from the 0755 here only by the group's write
    // bit, 020.
    const ArchiveEntry program{"bin/quilvpn", Kind::file, "x", 0755};
    const struct {
        const char* name;
        std::vector<ArchiveEntry> entries;
        bool passes;
    } cases[] = {
        {"bin and lib", {{"bin/", Kind::folder, {}, 0755}, program, {"lib/a.so", Kind::file, "y", 0644}}, true},
        {"with ./ before", {{"./bin/quilvpn", Kind::file, "x", 0755}, {"./lib/", Kind::folder, {}, 0755}}, true},
        {"deeper folders", {{"lib/a/b/c.txt", Kind::file, "z", 0600}}, true},
        {"nothing at all", {}, false},
        {"the prefix itself", {{"./", Kind::folder, {}, 0755}, program}, false},
        {"another top folder", {program, {"etc/cron.d/x", Kind::file, "x", 0644}}, false},
        {"a file at the top", {{"quilvpn", Kind::file, "x", 0755}}, false},
        {"an absolute name", {{"/bin/quilvpn", Kind::file, "x", 0755}}, false},
        {"a step up", {{"bin/../../etc/passwd", Kind::file, "x", 0644}}, false},
        {"a step up at the end", {{"lib/..", Kind::folder, {}, 0755}}, false},
        {"an empty step", {{"bin//quilvpn", Kind::file, "x", 0755}}, false},
        {"a symbolic link", {{"bin/quilvpn", Kind::symlink, "/etc/shadow", 0777}}, false},
        {"a hard link", {program, {"lib/again", Kind::hardlink, "bin/quilvpn", 0755}}, false},
        {"set-user-id", {{"bin/quilvpn", Kind::file, "x", 04755}}, false},
        {"writable by the group", {{"bin/quilvpn", Kind::file, "x", 0775}}, false},
        {"a line break in a name", {{"lib/a\nb", Kind::file, "x", 0644}}, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(UpdatePackage::holdsOnlyAppFiles(file("a.tar.gz", test::makeArchive(row.entries))), row.passes)
            << row.name;
    }
    EXPECT_FALSE(UpdatePackage::holdsOnlyAppFiles(file("plain.tar", test::makeArchive({program}, false))))
        << "not compressed as the name says";
    EXPECT_FALSE(UpdatePackage::holdsOnlyAppFiles(file("junk.tar.gz", "not an archive")));
    // The first half still begins like a good archive, so refusing it means noticing that the end
    // is missing.
    std::string cut = test::soundArchive(64 * 1024);
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(UpdatePackage::holdsOnlyAppFiles(file("cut.tar.gz", cut)));
}

TEST_F(UpdatePackageTest, TheLengthDigestAndSignerMustAllHold) {
    helper::test::TestSigningAuthority authority;
    helper::test::TestSigningAuthority stranger;
    const fs::path app = file("quilvpn", "the app");
    // The trust below is built from this app, so the app needs a signature of its own: the "bare"
    // row is refused even with a good archive signature.
    authority.sign(app, "QUILTEST01", "local.tarsen.quilvpn");
    const std::string content = test::soundArchive();
    const fs::path archive = file("u.tar.gz", content);
    // Signs a copy, so no signature file lands beside the archive. The += adds ".sig" to the file
    // name itself, giving "to-sign.sig", where / would look inside a folder.
    const auto signatureBy = [&](const helper::test::TestSigningAuthority& signer, const char* team,
                                 const char* identifier) {
        const fs::path copy = file("to-sign", content);
        signer.sign(copy, team, identifier);
        return readFile(fs::path(copy) += ".sig");
    };
    const std::string good = signatureBy(authority, "QUILTEST01", UpdateTrust::kIdentifier);
    const UpdateTrust trust(authority.anchorPem(), app);
    const std::string digest = [&] {
        // The digest as the appcast gives it, computed here with the command-line tool's library.
        unsigned char bytes[32];
        EVP_Digest(content.data(), content.size(), bytes, nullptr, EVP_sha256(), nullptr);
        std::string hex;
        for (const unsigned char byte : bytes) {
            // High half first: byte 0xaf gives 10 and 15, so "af". The 32 bytes become 64
            // lower-case digits.
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
        return hex;
    }();
    // Signed, because a size_t variable in the braces of the table below would be a narrowing
    // error.
    const auto length = static_cast<std::int64_t>(content.size());

    // The baseline for the table: since these inputs pass, a refusal there comes from the value
    // that row changed.
    EXPECT_TRUE(UpdatePackage::verify(archive, length, digest, good, trust));
    const struct {
        const char* name;
        std::int64_t length;
        std::string digest;
        std::string signature;
        UpdateTrust trust;
    } refused[] = {
        {"another length", length + 1, digest, good, trust},
        {"another digest", length, std::string(64, '0'), good, trust},
        {"signed as the app", length, digest, signatureBy(authority, "QUILTEST01", "local.tarsen.quilvpn"), trust},
        {"signed by another team", length, digest, signatureBy(authority, "OTHERTEAM1", UpdateTrust::kIdentifier), trust},
        {"signed through another anchor", length, digest, signatureBy(stranger, "QUILTEST01", UpdateTrust::kIdentifier), trust},
        {"no signature", length, digest, "", trust},
        {"an app without a signature", length, digest, good, UpdateTrust(authority.anchorPem(), file("bare", "x"))},
        {"trusting nothing", length, digest, good, UpdateTrust()},
    };
    for (const auto& row : refused) {
        EXPECT_FALSE(UpdatePackage::verify(archive, row.length, row.digest, row.signature, row.trust)) << row.name;
    }

    std::string changed = content;
    // Flips only the lowest bit, so 0x40 would become 0x41. The size stays the same and the length
    // still matches.
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(UpdatePackage::verify(file("u.tar.gz", changed), length, digest, good, trust)) << "a changed byte";
    const fs::path link = fs::path(m_dir.path().toStdString()) / "link.tar.gz";
    // The target holds the sound bytes, so length, digest and signature would all match if the
    // link were followed.
    fs::create_symlink(file("real.tar.gz", content), link);
    EXPECT_FALSE(UpdatePackage::verify(link, length, digest, good, trust)) << "a link is never followed";
    const fs::path fifo = fs::path(m_dir.path().toStdString()) / "fifo.tar.gz";
    // Must succeed before going on, or the next check would test a missing path instead. Nothing
    // ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(UpdatePackage::verify(fifo, length, digest, good, trust)) << "a FIFO is never read";
}

}  // namespace
}  // namespace quil::host
