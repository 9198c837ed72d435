/*
 * Feeds small appcast documents to the parser and lists of entries to the function that picks an
 * update. Helpers build the XML from parts with good defaults, so a case spells out just what it
 * breaks. Two kinds of failure are kept apart: a release that breaks a rule is dropped while its
 * neighbours stay, whereas a document that is not a proper appcast throws and yields nothing.
 */
#include "host/update_appcast.h"

#include "app/core/error/app_error.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

// Archive links are resolved against this address and must stay in its folder, the part up to
// "f00/".
const QUrl kAppcast(QStringLiteral("https://api.quilvpn.example/support/app-updates/f00/macos-appcast.xml"));
// A SHA-256 digest in hex has 64 digits; the parser checks the form, and no archive is read here.
const std::string kSha = std::string(64, 'a');

std::string release(const std::string& fields) {
    return "<release>" + fields + "</release>";
}

// The defaults make a release that passes all rules. An empty string for the archive or the notes
// leaves that element out.
std::string fieldsWith(const std::string& version = "1.5.0", const std::string& build = "60",
                       const std::string& archive = "<archive href=\"q.tar.gz\" length=\"10\" sha256=\"" + kSha +
                                                    "\"/>",
                       const std::string& notes = "<notes>Что нового</notes>") {
    return "<version>" + version + "</version><build>" + build + "</build><platform>linux-x86_64</platform>" +
           notes + archive;
}

// The values are put in unescaped, so they must hold no quotes or other XML markup.
std::string archiveWith(const std::string& href, const std::string& length = "10", const std::string& sha = kSha) {
    return "<archive href=\"" + href + "\" length=\"" + length + "\" sha256=\"" + sha + "\"/>";
}

std::vector<UpdateEntry> parse(const std::string& body) {
    return UpdateAppcast::parse(QByteArray::fromStdString("<appcast>" + body + "</appcast>"), kAppcast);
}

TEST(UpdateAppcastTest, ReadsAReleaseAndItsArchiveBesideTheAppcast) {
    // The unknown elements, one beside the release and one inside it, must be passed over without
    // harm.
    const auto entries = parse("<channel/>" + release(fieldsWith() + "<extra>x</extra>"));
    ASSERT_EQ(entries.size(), 1u);
    const UpdateEntry& entry = entries.front();
    EXPECT_EQ(entry.version, QStringLiteral("1.5.0"));
    EXPECT_EQ(entry.build, 60);
    EXPECT_EQ(entry.platform, QStringLiteral("linux-x86_64"));
    EXPECT_EQ(entry.notes, QStringLiteral("Что нового"));
    EXPECT_EQ(entry.archiveName, QStringLiteral("q.tar.gz"));
    EXPECT_EQ(entry.archiveUrl,
              QUrl(QStringLiteral("https://api.quilvpn.example/support/app-updates/f00/q.tar.gz")));
    EXPECT_EQ(entry.length, 10);
    EXPECT_EQ(entry.sha256, kSha);
}

// The limits are tried close to the edge: 4000 characters of notes pass and 4001 do not;
// 1073741825 bytes is one above 1 GiB; nineteen nines exceed the largest 64-bit signed number,
// 9223372036854775807. Links are judged by where they lead, so an absolute one into the same
// folder is kept.
TEST(UpdateAppcastTest, AReleaseBreakingARuleIsLeftOut) {
    const std::string upperSha = std::string(64, 'A');
    const struct {
        const char* name;
        std::string fields;
        bool kept;
    } cases[] = {
        {"upper-case digest", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz", "10", upperSha)), true},
        {"no notes", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz"), ""), true},
        {"notes of 4000", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz"), "<notes>" + std::string(4000, 'n') + "</notes>"), true},
        {"notes of 4001", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz"), "<notes>" + std::string(4001, 'n') + "</notes>"), false},
        {"version led by a letter", fieldsWith("v1.5.0"), false},
        {"build zero", fieldsWith("1.5.0", "0"), false},
        {"build with a sign", fieldsWith("1.5.0", "+60"), false},
        {"build of 19 digits", fieldsWith("1.5.0", std::string(19, '9')), false},
        {"archive in another folder", fieldsWith("1.5.0", "60", archiveWith("../q.tar.gz")), false},
        {"archive in a sub-folder", fieldsWith("1.5.0", "60", archiveWith("sub/q.tar.gz")), false},
        {"archive at the root", fieldsWith("1.5.0", "60", archiveWith("/q.tar.gz")), false},
        {"archive on another host", fieldsWith("1.5.0", "60", archiveWith("https://mirror.example/support/app-updates/f00/q.tar.gz")), false},
        {"archive of the same folder, absolute", fieldsWith("1.5.0", "60", archiveWith("https://api.quilvpn.example/support/app-updates/f00/q.tar.gz")), true},
        {"archive with a query", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz?x=1")), false},
        {"archive escaped", fieldsWith("1.5.0", "60", archiveWith("%2e%2e/q.tar.gz")), false},
        {"archive not a tar.gz", fieldsWith("1.5.0", "60", archiveWith("q.zip")), false},
        {"length zero", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz", "0")), false},
        {"length above 1 GiB", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz", "1073741825")), false},
        {"short digest", fieldsWith("1.5.0", "60", archiveWith("q.tar.gz", "10", std::string(63, 'a'))), false},
        {"no archive", fieldsWith("1.5.0", "60", ""), false},
        {"two archives", fieldsWith() + archiveWith("r.tar.gz"), false},
        {"two versions", fieldsWith() + "<version>1.6.0</version>", false},
        {"no platform", "<version>1.5.0</version><build>60</build>" + archiveWith("q.tar.gz"), false},
    };
    for (const auto& row : cases) {
        // A good release with build 50 follows the tried one. A kept row therefore gives 2 entries
        // and a dropped one 1; 0 would mean that a bad release took its neighbour with it.
        EXPECT_EQ(parse(release(row.fields) + release(fieldsWith("1.4.0", "50"))).size(), row.kept ? 2u : 1u)
            << row.name;
    }
}

// Markup inside a text field belongs here and not among the broken rules: it refuses the document,
// not just its release. The oversized body is well-formed XML, and its tags add 19 bytes to
// kMostBytes of spaces, so size alone refuses it.
TEST(UpdateAppcastTest, ADocumentThatIsNoAppcastIsRefusedWhole) {
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"another root", "<rss>" + QByteArray::fromStdString(release(fieldsWith())) + "</rss>"},
        {"not XML", "{\"release\": 1}"},
        {"cut short", "<appcast><release><version>1.5.0"},
        {"text with markup inside", QByteArray::fromStdString("<appcast>" + release("<notes>a<b/>c</notes>") + "</appcast>")},
        {"a document type", "<!DOCTYPE appcast [<!ENTITY x \"y\">]><appcast/>"},
        {"too large", "<appcast>" + QByteArray(UpdateAppcast::kMostBytes, ' ') + "</appcast>"},
    };
    for (const auto& row : cases) {
        EXPECT_THROW(UpdateAppcast::parse(row.body, kAppcast), FormatException) << row.name;
    }
    // An appcast without releases is valid and gives an empty list, not an exception.
    EXPECT_TRUE(UpdateAppcast::parse("<appcast/>", kAppcast).empty());
}

TEST(UpdateAppcastTest, OffersTheHighestBuildOfThisPlatformAboveTheInstalledOne) {
    // Sets only the build and the platform; the other fields keep their defaults.
    const auto entry = [](std::int64_t build, const char* platform) {
        UpdateEntry made;
        made.build = build;
        made.platform = QString::fromLatin1(platform);
        return made;
    };
    // Unsorted on purpose: for linux-x86_64 the first entry is 58, the last 59 and the highest 61,
    // so taking either end would be noticed. Build 70 is higher but for another platform.
    const std::vector<UpdateEntry> entries{entry(58, "linux-x86_64"), entry(70, "linux-aarch64"),
                                           entry(61, "linux-x86_64"), entry(59, "linux-x86_64")};
    EXPECT_EQ(UpdateAppcast::offer(entries, QStringLiteral("linux-x86_64"), 57)->build, 61);
    // The build must be strictly above the installed one, so 61 over 61 offers nothing.
    EXPECT_EQ(UpdateAppcast::offer(entries, QStringLiteral("linux-x86_64"), 61), std::nullopt);
    EXPECT_EQ(UpdateAppcast::offer(entries, QStringLiteral("linux-riscv64"), 0), std::nullopt);
}

}  // namespace
}  // namespace quil::host
