/*
 * Fetches the update appcast and the package it names through the test client and compares them
 * with the release document and the build's own files. The appcast's text leads the way: its href
 * gives the archive's name, the archive and its ".sig" are fetched from the same folder, and both
 * are verified against the signing anchor. The other test checks which paths are answered and that
 * a folder without the package turns the appcast into a 404.
 */
#include "service/update_feed.h"

#include "quil_build_paths.h"
#include "service/release_policy.h"
#include "service/service_codec.h"
#include "tests/service/service_test_client.h"
#include "tunnel-helper/code_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace quil::service {
namespace {

const std::string kFolder = std::string("/support/app-updates/") + update_feed::kFolder + "/";

// A file that cannot be opened reads as an empty string without an error, so a wrong path shows up
// later as a failed verification. Binary mode keeps the bytes as they were signed.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The text of the first `<name>…</name>` or attribute `name="…"` of an appcast.
std::string field(const std::string& appcast, const std::string& pattern) {
    // The result is the first capture group, so a pattern needs one; without a match it is empty.
    std::smatch match;
    return std::regex_search(appcast, match, std::regex(pattern)) ? match[1].str() : std::string();
}

TEST(UpdateFeedTest, TheServedPackageIsTheBuildsSignedUpdateOfThePublishedRelease) {
    ServiceFixture fixture;
    test::ServiceClient client(fixture);
    const test::Answer appcast = client.get(kFolder + "macos-appcast.xml");
    ASSERT_EQ(appcast.status, 200);
    // The last log entry is read before another request can follow the appcast's.
    EXPECT_EQ(fixture.requests().back().status, 200) << "the request log says what was sent";
    EXPECT_EQ(appcast.contentType, "application/xml");
    const std::string& xml = appcast.body;

    // Expected values come from the release document, so a new release needs no change here.
    const test::Json release = release_policy::document()["release"];
    EXPECT_EQ(field(xml, "<version>([^<]*)</version>"), release["version"].get<std::string>());
    EXPECT_EQ(field(xml, "<build>([^<]*)</build>"), std::to_string(release["code"].get<int>()));
    EXPECT_EQ(field(xml, "<notes>([^<]*)</notes>"), release["notes"].get<std::string>());
    EXPECT_TRUE(std::regex_match(field(xml, "<platform>([^<]*)</platform>"), std::regex("linux-[A-Za-z0-9_]+")));

    // The href is a bare file name, resolved against the feed's folder. Its form is asserted
    // before it is used in further requests.
    const std::string name = field(xml, "href=\"([^\"]*)\"");
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(quilvpn-[0-9.]+-linux-[A-Za-z0-9_]+\.tar\.gz)"))) << name;
    const test::Answer archive = client.get(kFolder + name);
    const test::Answer signature = client.get(kFolder + name + ".sig");
    ASSERT_EQ(archive.status, 200);
    ASSERT_EQ(signature.status, 200);
    // Length and hash are compared with the bytes received, which are what an updating client
    // would check.
    EXPECT_EQ(field(xml, "length=\"([0-9]+)\""), std::to_string(archive.body.size()));
    EXPECT_EQ(field(xml, "sha256=\"([0-9a-f]+)\""), codec::hex(codec::sha256(archive.body)));

    // Signed through the build's anchor by the team that signed the app, as an update.
    const std::string anchor = fileText(std::string(QUIL_SIGNING_DIR) + "/anchor.pem");
    const auto signer = helper::CodeSignature::verify(archive.body, signature.body, anchor);
    ASSERT_TRUE(signer) << "the package does not verify against the build's anchor";
    EXPECT_EQ(signer->identifier, "local.tarsen.quilvpn.update");
    const auto app = helper::CodeSignature::verify(fileText(QUIL_APP_BINARY),
                                                   fileText(std::string(QUIL_APP_BINARY) + ".sig"), anchor);
    ASSERT_TRUE(app);
    EXPECT_EQ(signer->teamId, app->teamId);

    // Flipping the lowest bit always changes the byte, so the old signature must fail even for a
    // difference in the very last one.
    std::string altered = archive.body;
    altered.back() = static_cast<char>(altered.back() ^ 1);
    EXPECT_FALSE(helper::CodeSignature::verify(altered, signature.body, anchor));
}

TEST(UpdateFeedTest, OnlyTheDefaultFolderIsServedAndAMissingPackageTurnsTheFeedOff) {
    {
        ServiceFixture fixture;
        test::ServiceClient client(fixture);
        // One request has a wrong folder with the right file, the next the right folder with
        // another file, and the third has both right, so each 404 has a single cause.
        EXPECT_EQ(client.get("/support/app-updates/" + std::string(48, 'a') + "/macos-appcast.xml").status, 404);
        EXPECT_EQ(client.get(kFolder + "android-arm64.json").status, 404);
        EXPECT_EQ(client.get(kFolder + "macos-appcast.xml").status, 200);
    }
    // A folder without the package: the appcast offers nothing it cannot serve.
    ServiceFixture empty({.updateFeed = std::filesystem::temp_directory_path()});
    // The path is the one that answered 200 above; the folder behind it is what differs.
    test::ServiceClient client(empty);
    EXPECT_EQ(client.get(kFolder + "macos-appcast.xml").status, 404);
}

}  // namespace
}  // namespace quil::service
