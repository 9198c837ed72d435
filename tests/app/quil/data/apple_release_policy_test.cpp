/*
 * Checks how a release document is judged and which release is answered when the fetch, the stored
 * copy or the save fails. The first test hands JSON values straight to the parsing rules. The
 * others ask a policy through a rig that scripts the origin's replies and holds the store file,
 * then compare both the answer and the text left in the store. Stored text and reply have to be
 * set up before the policy is asked. Different version numbers in the two places tell which one
 * the answer came from.
 */
#include "app/quil/data/apple_release_policy.h"

#include "app/quil/data/release_policy_loader.h"
#include "app/utils/bounded_json.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"
#include "host/access_store_handler.h"
#include "tests/support/release_policy_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedReply;

// Fits every rule as it stands, so a test changes one value to break one rule. The keys keep this
// order when dumped, which matters because store tests compare whole texts.
Json releaseObject(const std::string& version = "1.5.0", int code = 60, int minSupported = 58) {
    return {{"platform", "macos"},
            {"package", "local.tarsen.quilvpn"},
            {"published", true},
            {"code", code},
            {"version", version},
            {"notes", "Новые режимы и более стабильное подключение."},
            {"min_supported_code", minSupported}};
}

// Passing nullptr gives a valid document that says there is no release, which is not the same as a
// failure.
Json documentOf(const Json& release) {
    return {{"schema", 1}, {"release", release}};
}

// A document with a release whose ignored key "x" holds lists nested so that the whole document is
// `depth` containers deep.
std::string nestedDocument(int depth) {
    std::string text = documentOf(releaseObject()).dump();
    // Dropping the closing brace lets "x" join the outer object. That object is the first level
    // and the lists add depth - 1 more. The depth must be at least 2, or "x" would be left without
    // a value.
    text.pop_back();
    return text + R"(,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// "release <version> <min>", "none", or the error's text.
std::string outcomeOf(const Json& document) {
    // Only a FormatException becomes text here. An error of another kind leaves the function and
    // fails the test, so the rules cannot change their error type unnoticed.
    try {
        const auto release = AppleReleasePolicy::releaseOf(document);
        return release ? "release " + release->version().toStdString() + " " +
                             std::to_string(release->minSupportedCode())
                       : "none";
    } catch (const FormatException& error) {
        return error.message().toStdString();
    }
}

TEST(AppleReleasePolicyTest, DocumentRules) {
    // The three texts tell which group of rules refused the document, so rows that break several
    // rules also pin the order of the checks.
    const std::string invalid = "Invalid iOS publication";
    const std::string schema = "Invalid Apple publication schema";
    const std::string installer = "Invalid iOS installer";
    // The change gets the release inside an otherwise valid document, so the outcome of a row
    // comes from that change alone.
    const auto withRelease = [](std::function<void(Json&)> change) {
        Json document = documentOf(releaseObject());
        change(document["release"]);
        return document;
    };
    // Each letter takes two bytes in UTF-8. 4000 of them are 8000 bytes and still accepted, so the
    // limit on notes counts characters, not bytes.
    const auto cyrillic = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += "ж";
        }
        return text;
    };
    // Numbers are judged by their JSON type as well as their value: 60.0 equals 60 but is a
    // floating-point value and is refused. 18446744073709551616 is 2 to the power of 64, one more
    // than an unsigned 64-bit integer holds, so the parser keeps it as floating point too. The
    // minimum may run from 0 up to the code itself: with code 60, 60 passes and 61 does not. The
    // row for code 0 lowers the minimum as well, so that the minimum is not what breaks.
    const struct {
        const char* name;
        Json document;
        // The schema is judged before the release, since schema 2 with a null release is an error
        // and not "none". Within a release the presence of install_manifest comes first: even null
        // counts, and its message wins over a wrong platform.
        std::string expected;
    } cases[] = {
        {"a full release", documentOf(releaseObject()), "release 1.5.0 58"},
        {"keys not listed are ignored",
         [&] {
             Json document = withRelease([](Json& r) { r["channel"] = "beta"; });
             // An extra key is put at both levels, in the release and beside it.
             document["signature"] = Json::array();
             return document;
         }(),
         "release 1.5.0 58"},
        {"notes of 4000 characters", withRelease([&](Json& r) { r["notes"] = cyrillic(4000); }), "release 1.5.0 58"},
        {"notes of 4001 characters", withRelease([&](Json& r) { r["notes"] = cyrillic(4001); }), invalid},
        {"empty notes", withRelease([](Json& r) { r["notes"] = ""; }), "release 1.5.0 58"},
        {"code 0", withRelease([](Json& r) { r["code"] = 0; r["min_supported_code"] = 0; }), invalid},
        {"code with a fraction", withRelease([](Json& r) { r["code"] = 60.5; }), invalid},
        {"code 60.0", withRelease([](Json& r) { r["code"] = 60.0; }), invalid},
        {"code as text", withRelease([](Json& r) { r["code"] = "60"; }), invalid},
        {"code beyond 64 bits", withRelease([](Json& r) { r["code"] = Json::parse("18446744073709551616"); }), invalid},
        {"minimum above code", withRelease([](Json& r) { r["min_supported_code"] = 61; }), invalid},
        {"minimum equal to code", withRelease([](Json& r) { r["min_supported_code"] = 60; }), "release 1.5.0 60"},
        {"minimum 0", withRelease([](Json& r) { r["min_supported_code"] = 0; }), "release 1.5.0 0"},
        {"minimum below 0", withRelease([](Json& r) { r["min_supported_code"] = -1; }), invalid},
        {"minimum with a fraction", withRelease([](Json& r) { r["min_supported_code"] = 57.5; }), invalid},
        {"version 1.2", withRelease([](Json& r) { r["version"] = "1.2"; }), invalid},
        {"version 1234567.0.0", withRelease([](Json& r) { r["version"] = "1234567.0.0"; }), invalid},
        {"version 123456.0.0", withRelease([](Json& r) { r["version"] = "123456.0.0"; }), "release 123456.0.0 58"},
        {"version with a line break", withRelease([](Json& r) { r["version"] = "1.5.0\n"; }), invalid},
        {"version with a build", withRelease([](Json& r) { r["version"] = "1.5.0+60"; }), invalid},
        {"version in Arabic-Indic digits", withRelease([](Json& r) { r["version"] = "١.٥.٠"; }), invalid},
        {"another platform", withRelease([](Json& r) { r["platform"] = "ios"; }), invalid},
        {"another package", withRelease([](Json& r) { r["package"] = "local.tarsen.other"; }), invalid},
        {"not published", withRelease([](Json& r) { r["published"] = false; }), invalid},
        {"published as text", withRelease([](Json& r) { r["published"] = "true"; }), invalid},
        {"install_manifest null", withRelease([](Json& r) { r["install_manifest"] = nullptr; }), installer},
        {"install_manifest beside other breaches",
         withRelease([](Json& r) { r["install_manifest"] = {{"url", "https://x"}}; r["platform"] = "ios"; }),
         installer},
        {"release null", documentOf(nullptr), "none"},
        {"release absent", Json{{"schema", 1}}, "none"},
        {"release as a list", documentOf(Json::array()), invalid},
        {"release as text", documentOf("1.5.0"), invalid},
        {"schema 2", Json{{"schema", 2}, {"release", releaseObject()}}, schema},
        {"schema 2 without a release", Json{{"schema", 2}, {"release", nullptr}}, schema},
        {"schema as text", Json{{"schema", "1"}, {"release", nullptr}}, schema},
        {"schema 1.0", Json{{"schema", 1.0}, {"release", nullptr}}, schema},
        {"schema absent", Json{{"release", nullptr}}, schema},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(outcomeOf(row.document), row.expected) << row.name;
    }
    // Each listed key is required, and null does not stand in for a value. Removing and nulling
    // are tried apart because a lookup can treat them differently.
    for (const char* key : {"platform", "package", "published", "code", "version", "notes", "min_supported_code"}) {
        EXPECT_EQ(outcomeOf(withRelease([key](Json& r) { r.erase(key); })), invalid) << "without " << key;
        EXPECT_EQ(outcomeOf(withRelease([key](Json& r) { r[key] = nullptr; })), invalid) << key << " null";
    }
}

// The policy over the host's real store and the service's stand-in origin.
class AppleReleasePolicyStoreTest : public ::testing::Test {
protected:
    // The dumped text is the reply's body byte for byte, which lets a test compare it with what
    // was stored.
    void serve(const Json& document) { rig.origin.script(test::ReleasePolicyRig::kPath, ScriptedReply::ok(document.dump())); }
    void serve(ScriptedReply reply) { rig.origin.script(test::ReleasePolicyRig::kPath, std::move(reply)); }

    // The answer of `latest` as "release <version>", "none", or the error's kind and text.
    std::string latest(AppleReleasePolicy& policy) {
        // The task is run to its end before this returns, so a test can look at the store straight
        // afterwards.
        try {
            const auto release = test::runTask(policy.latest(ReleasePolicyLoader::endpoint()));
            return release ? "release " + release->version().toStdString() : "none";
        } catch (const AppError& error) {
            return error.toString().toStdString();
        }
    }

    // The test framework builds a new fixture for each test, so no stored file or scripted reply
    // carries over from another test.
    test::ReleasePolicyRig rig;
};

// The key "mirror" means nothing to the rules, yet it has to be in the store. Saving a document
// rebuilt from the parsed release would lose it.
TEST_F(AppleReleasePolicyStoreTest, AFetchedDocumentIsStoredWhole) {
    Json document = documentOf(releaseObject());
    document["mirror"] = "kept as fetched";
    serve(document);
    auto policy = rig.policy();
    EXPECT_EQ(latest(*policy), "release 1.5.0");
    EXPECT_EQ(rig.stored(), document.dump()) << "unlisted keys too, keys in their order";
    EXPECT_EQ(policy->lastKnown()->minSupportedCode(), 58);
}

// The store holds 1.4.9 while the replies that carry a full release name 1.5.0, so the answer
// shows that the failed reply was not used.
TEST_F(AppleReleasePolicyStoreTest, AFailedFetchFallsBackToTheStoredRelease) {
    const std::string stored = documentOf(releaseObject("1.4.9")).dump();
    ScriptedReply tooLarge = ScriptedReply::ok(std::string(32'769, ' '));
    ScriptedReply cut = ScriptedReply::ok(documentOf(releaseObject()).dump());
    cut.cutAfter = 5;
    // The 503 row carries a fully valid document, so the status alone must cause the fallback. The
    // row with version 1.5 arrives intact and fails only at the rules.
    const struct {
        const char* name;
        ScriptedReply reply;
    } failures[] = {
        {"cut off in the body", cut},
        {"503", ScriptedReply::withStatus(503, documentOf(releaseObject()).dump())},
        {"302", ScriptedReply::redirect(302, "/elsewhere")},
        {"too large", tooLarge},
        {"an invalid document", ScriptedReply::ok(documentOf(releaseObject("1.5")).dump())},
        {"another schema", ScriptedReply::ok(Json{{"schema", 2}}.dump())},
    };
    for (const auto& row : failures) {
        // The copy is written anew for every row and a new policy is made below, so neither the
        // file nor a release held in memory can come from the row before.
        rig.store(stored);
        serve(row.reply);
        EXPECT_EQ(latest(*rig.policy()), "release 1.4.9") << row.name;
        EXPECT_EQ(rig.stored(), stored) << row.name << ": a failed fetch never replaces the stored copy";
    }
    // This comes after the loop because the rows above need an origin that replies.
    rig.cutOff();
    EXPECT_EQ(latest(*rig.policy()), "release 1.4.9") << "the service unreachable";
}

TEST_F(AppleReleasePolicyStoreTest, ADeeplyNestedDocumentIsNeitherTakenNorStored) {
    const std::string stored = documentOf(releaseObject("1.4.9")).dump();
    // Within the size cap, nested under a key the rules ignore: writing it out again for the
    // store would recurse once per level.
    const std::string deep = nestedDocument(16'000);
    // If the text outgrew the size cap, it would be refused for its size and the test would say
    // nothing about depth.
    ASSERT_LE(deep.size(), ReleasePolicyLoader::kMostDocumentBytes);
    rig.store(stored);
    serve(ScriptedReply::ok(deep));
    EXPECT_EQ(latest(*rig.policy()), "release 1.4.9");
    EXPECT_EQ(rig.stored(), stored);

    // The limit itself is still allowed. One level more is tried as a stored copy in the test on
    // passing failures on.
    serve(ScriptedReply::ok(nestedDocument(kMostServiceJsonDepth)));
    EXPECT_EQ(latest(*rig.policy()), "release 1.5.0") << "as deep as allowed";
    EXPECT_EQ(rig.stored(), nestedDocument(kMostServiceJsonDepth));
}

// Closing during the read does not throw away what the read finds: a stored release is still
// answered. Only when there is none would a fetch be needed, and then the closed policy reports
// its state instead.
TEST_F(AppleReleasePolicyStoreTest, ClosedWhileReadingTheStoredCopyItFetchesNothing) {
    serve(documentOf(releaseObject()));
    const struct {
        const char* name;
        std::optional<std::string> stored;
        std::string answer;
    } rows[] = {
        {"a stored release", documentOf(releaseObject("1.4.9")).dump(), "release 1.4.9"},
        {"nothing stored", std::nullopt, "StateError: Release policy is closed"},
    };
    for (const auto& row : rows) {
        if (row.stored) {
            rig.store(*row.stored);
        } else {
            // The row before left a file behind, so it has to be removed for this row to mean an
            // empty store.
            std::filesystem::remove(rig.storeFolder() / host::AccessStoreHandler::kUpdatePolicyFile);
        }
        auto policy = rig.policy();
        // The task is started but not waited for, so that close falls between its start and its
        // end. Running it to the end here would leave nothing to interrupt.
        auto pending = test::startTask(policy->latest(ReleasePolicyLoader::endpoint()));
        policy->close();
        std::string answer;
        try {
            const auto release = test::waitReady(pending);
            answer = release ? "release " + release->version().toStdString() : "none";
        } catch (const AppError& error) {
            answer = error.toString().toStdString();
        }
        EXPECT_EQ(answer, row.answer) << row.name;
        EXPECT_EQ(rig.clientsMade(), 0u) << row.name;
        // An empty optional means that no file exists, so the second row also shows that none was
        // created.
        EXPECT_EQ(rig.stored(), row.stored) << row.name;
    }
}

TEST_F(AppleReleasePolicyStoreTest, WithoutAKnownReleaseTheFailurePassesOn) {
    serve(ScriptedReply::withStatus(503));
    EXPECT_EQ(latest(*rig.policy()), "HttpException: iOS publication unavailable") << "nothing stored";

    rig.store(documentOf(nullptr).dump());
    EXPECT_EQ(latest(*rig.policy()), "HttpException: iOS publication unavailable")
        << "a stored document without a release";

    // These fail at different stages: text that is no JSON, JSON that is no object, another
    // schema, a version of two parts, and nesting one level past the limit. None of them may hide
    // the fetch's own error behind an error about the stored text.
    const std::vector<std::string> unusable = {"not json", "[1]", "\"text\"", R"({"schema":2,"release":null})",
                                               documentOf(releaseObject("1.2")).dump(),
                                               nestedDocument(kMostServiceJsonDepth + 1)};
    for (const std::string& text : unusable) {
        rig.store(text);
        EXPECT_EQ(latest(*rig.policy()), "HttpException: iOS publication unavailable") << text;
        EXPECT_EQ(rig.stored(), text) << "kept until a fetch replaces it";
    }
    // The store still holds the last unusable text at this point, and the good reply has to
    // overwrite it.
    serve(documentOf(releaseObject()));
    EXPECT_EQ(latest(*rig.policy()), "release 1.5.0") << "an unusable stored copy does not stop the fetch";
    EXPECT_EQ(rig.stored(), documentOf(releaseObject()).dump());
}

// "No release" is a successful answer, so it replaces the stored 1.5.0 instead of falling back to
// it.
TEST_F(AppleReleasePolicyStoreTest, AFetchedDocumentWithoutAReleaseReplacesTheStoredOne) {
    rig.store(documentOf(releaseObject()).dump());
    serve(documentOf(nullptr));
    auto policy = rig.policy();
    EXPECT_EQ(latest(*policy), "none");
    EXPECT_EQ(rig.stored(), documentOf(nullptr).dump());

    rig.cutOff();
    // The same policy is asked again, so neither its memory nor the store may bring 1.5.0 back.
    // Only the start of the text is compared, because the rest describes the connection failure.
    EXPECT_EQ(latest(*policy).rfind("SocketException", 0), 0u) << "the release is no longer known";
}

// Saving is part of a successful fetch: 1.6.0 arrives and is valid, but is not answered because it
// could not be stored.
TEST_F(AppleReleasePolicyStoreTest, AFailedSaveKeepsTheStoredCopyAndItsRelease) {
    const std::string stored = documentOf(releaseObject("1.4.9")).dump();
    rig.store(stored);
    rig.breakSaving();
    serve(documentOf(releaseObject("1.6.0")));
    auto policy = rig.policy();
    EXPECT_EQ(latest(*policy), "release 1.4.9") << "a document not stored counts as not fetched";
    EXPECT_EQ(rig.stored(), stored);
    EXPECT_EQ(policy->lastKnown()->version(), QStringLiteral("1.4.9"));

    // With the file gone, a new policy is needed too, since the first one already knows 1.4.9.
    std::filesystem::remove(rig.storeFolder() / "update-policy.json");
    EXPECT_EQ(latest(*rig.policy()), "PlatformException(SAVE_FAILED, The text cannot be stored, null)")
        << "nothing known: the save's failure passes on";
}

// The same policy object is used throughout. With the file removed and the origin cut off, its
// memory is the one place left that knows 1.5.0.
TEST_F(AppleReleasePolicyStoreTest, AReleaseFetchedEarlierAnswersWhenTheStoreHasNone) {
    serve(documentOf(releaseObject()));
    auto policy = rig.policy();
    ASSERT_EQ(latest(*policy), "release 1.5.0");
    std::filesystem::remove(rig.storeFolder() / "update-policy.json");
    rig.cutOff();
    EXPECT_EQ(latest(*policy), "release 1.5.0") << "kept in memory";
}

}  // namespace
}  // namespace quil
