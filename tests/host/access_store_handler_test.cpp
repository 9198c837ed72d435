/*
 * Drives the access store handler through a host and a method channel, and checks both what the
 * channel answers and what lands on disk. Some tests make raw channel calls to see the exact text
 * or error code, while others go through NativeAccessStorage to see what the app side makes of the
 * same answers. The store and the machine's description files sit under one temporary folder, so a
 * test can plant files, open up permissions or block the path. Each call is run to its end on the
 * spot by draining the fake clock, so the tests read as straight sequences.
 */
#include "host/access_store_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/data/native_access_storage.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(AccessStoreHandler::kChannel);

// The mask keeps the setuid, setgid and sticky bits besides the nine permission bits, so comparing
// with 0700 also fails when one of those is set. A path that cannot be read fails the test and
// gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before the function returns. An existing file is replaced, not appended to.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Asked of the running kernel, so the expected fallback model fits whatever architecture the tests
// run on.
std::string machine() {
    utsname name{};
    ::uname(&name);
    return name.machine;
}

// The real handler in a NativeHost, its store in a temporary folder and its machine in another,
// reached the way the app reaches it.
class AccessStoreHandlerTest : public ::testing::Test {
protected:
    // QTemporaryDir makes just the outer folder, so the handler starts with neither a store nor
    // any machine file.
    AccessStoreHandlerTest() {
        host.addHandler(std::make_unique<AccessStoreHandler>(store(), machineRoot()));
    }

    fs::path store() const { return fs::path(m_dir.path().toStdString()) / "support" / "native"; }
    fs::path machineRoot() const { return fs::path(m_dir.path().toStdString()) / "machine"; }

    // A task that is still waiting after the drain fails the readiness check. The void branch
    // calls result() as well, because a test that expects a failed save has to see its exception
    // here.
    template <typename T>
    T settle(QCoro::Task<T> task) {
        auto future = test::startTask(std::move(task));
        test::FakeClock::drain();
        EXPECT_TRUE(future.isReady());
        if constexpr (std::is_void_v<T>) {
            future.result();
        } else {
            return future.result();
        }
    }
    Json call(const QString& method, Json arguments = nullptr) {
        return settle(channel().invoke(method, std::move(arguments)));
    }
    MethodChannel channel() { return MethodChannel(kChannel, host, clock); }
    // A new storage object for every use: a record that loads after a save came through the
    // handler and not out of an object the test kept.
    NativeAccessStorage storage() {
        return NativeAccessStorage(channel(), AppInfoEntity{.version = QStringLiteral("1.0.0"),
                                                            .buildNumber = QStringLiteral("1")});
    }

    // Declared before host so that it is destroyed after it: the folder is still there while the
    // handler goes.
    QTemporaryDir m_dir;
    test::FakeClock clock;
    NativeHost host;
};

TEST_F(AccessStoreHandlerTest, ASavedRecordComesBackAsSaved) {
    EXPECT_EQ(call(QStringLiteral("load")), Json()) << "nothing stored yet";
    EXPECT_EQ(settle(storage().load()), std::nullopt);

    // Covers a nested object, a boolean and nulls. Json is the ordered kind here, so the
    // comparison below also notices keys that come back in another order.
    const Json record = {{"schema", 1},
                         {"session", {{"user_id", "0123456789abcdef0123456789abcdef"}, {"ready", true}}},
                         {"revoked", false},
                         {"pending_claim", nullptr},
                         {"pending_replace", nullptr}};
    settle(storage().save(record));
    EXPECT_EQ(settle(storage().load()), record);

    // The leading blank, the line break and the trailing blank would be lost if the handler parsed
    // the text and wrote it out again.
    const std::string spaced = " {\"schema\": 1,\n \"name\": \"Анна\"} ";
    EXPECT_EQ(call(QStringLiteral("save"), spaced), Json());
    EXPECT_EQ(call(QStringLiteral("load")), spaced) << "the text exactly, not a re-encoding";
    EXPECT_EQ(call(QStringLiteral("loadUpdatePolicy")), Json()) << "the policy is kept apart";
    call(QStringLiteral("saveUpdatePolicy"), "{\"minimum\":3}");
    EXPECT_EQ(call(QStringLiteral("loadUpdatePolicy")), "{\"minimum\":3}");
    // Read once more after the policy was written, to show that the separation holds in this
    // direction too.
    EXPECT_EQ(call(QStringLiteral("load")), spaced);
}

TEST_F(AccessStoreHandlerTest, TheFilesArePrivate) {
    call(QStringLiteral("save"), "{}");
    call(QStringLiteral("saveUpdatePolicy"), "{}");
    EXPECT_EQ(modeOf(store()), 0700u);
    EXPECT_EQ(modeOf(store() / AccessStoreHandler::kRecordFile), 0600u);
    EXPECT_EQ(modeOf(store() / AccessStoreHandler::kUpdatePolicyFile), 0600u);
    // Exactly the record and the policy may be in the folder, so a temporary file that a write
    // forgot would raise the count.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(store())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u) << "no pending file left behind";

    // This replaces the mode with 0744. The save that follows has to bring the folder back to 0700
    // although it already exists.
    fs::permissions(store(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    call(QStringLiteral("save"), "{\"schema\":1}");
    EXPECT_EQ(modeOf(store()), 0700u) << "a folder opened up is closed again";
}

TEST_F(AccessStoreHandlerTest, TheAppReadsUpToItsLimit) {
    // The head is 8 characters and the tail 2, so a length of 16384 is padded with 16374 letters.
    // The length must be at least 10, or the unsigned subtraction wraps.
    const auto recordOfLength = [](std::size_t length) {
        const std::string head = R"({"pad":")";
        return head + std::string(length - head.size() - 2, 'x') + R"("})";
    };
    call(QStringLiteral("save"), recordOfLength(16'384));
    EXPECT_TRUE(settle(storage().load()));
    // The raw save takes the longer text without an error. The limit is applied on the way back,
    // when NativeAccessStorage reads the record.
    call(QStringLiteral("save"), recordOfLength(16'385));
    try {
        settle(storage().load());
        FAIL() << "16385 characters were read";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid access record"));
    }
}

TEST_F(AccessStoreHandlerTest, RefusalsAndFailures) {
    // Null, a number, an object and binary data: a save takes text, even when the value given is
    // the very object that the text would describe.
    for (const Json& argument : {Json(), Json(5), Json{{"schema", 1}}, Json::binary({1, 2})}) {
        try {
            call(QStringLiteral("save"), argument);
            FAIL() << argument.dump();
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("INVALID_ARGS")) << argument.dump();
        }
    }
    EXPECT_FALSE(fs::exists(store())) << "a refused argument writes nothing";
    EXPECT_THROW(call(QStringLiteral("forget")), MissingHandlerException);

    test::LogCapture log;
    // A plain file stands where a parent folder is needed. Creating a folder below it fails for
    // every user, root included, which removing write permission would not ensure.
    writeFile(store().parent_path() / "blocker", "");
    NativeHost blocked;
    blocked.addHandler(std::make_unique<AccessStoreHandler>(store().parent_path() / "blocker" / "native"));
    const NativeAccessStorage app(MethodChannel(kChannel, blocked, clock));
    const Json secret = {{"grant", "the-stored-grant"}};
    try {
        settle(app.save(secret));
        FAIL() << "a folder under a file was written";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("SAVE_FAILED"));
        EXPECT_FALSE(error.toString().contains(QStringLiteral("the-stored-grant")));
    }
    // Also keeps the next check meaningful, since an empty log would pass it without showing
    // anything.
    EXPECT_FALSE(log.records().empty()) << "the failure is logged";
    EXPECT_FALSE(log.contains(QStringLiteral("the-stored-grant")));
}

TEST_F(AccessStoreHandlerTest, DeviceModel) {
    const std::string fallback = "Linux " + machine();
    const fs::path dmi = machineRoot() / "sys/class/dmi/id";
    const fs::path tree = machineRoot() / "proc/device-tree/model";
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> files;
        std::string expected;
    };
    // Maker and product are joined unless the product already begins with the maker. A placeholder
    // product is passed over together with its maker, and the device tree is used. That row gives
    // the length 31 explicitly, 30 characters and a closing zero byte, because a plain literal
    // would stop at the zero. Control characters are dropped and the ends trimmed. Trimming also
    // follows the cut at 120: 119 letters and " tail" are cut to 119 letters and a blank, which
    // leaves 119.
    const Case cases[] = {
        {"maker and product", {{dmi / "sys_vendor", "LENOVO\n"}, {dmi / "product_name", "20XWCTO1WW\n"}},
         "LENOVO 20XWCTO1WW"},
        {"product naming its maker", {{dmi / "sys_vendor", "Framework\n"}, {dmi / "product_name", "Framework Laptop\n"}},
         "Framework Laptop"},
        {"product alone", {{dmi / "product_name", "Virtual Machine\n"}}, "Virtual Machine"},
        {"placeholder product, device tree", {{dmi / "product_name", "To be filled by O.E.M.\n"},
                                              {dmi / "sys_vendor", "ASUS\n"},
                                              {tree, std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)}},
         "Raspberry Pi 4 Model B Rev 1.4"},
        {"nothing readable", {}, fallback},
        {"control characters", {{dmi / "product_name", "Thin\x01k\x7fPad \tX1\x1b  \n"}}, "ThinkPad X1"},
        {"only control characters", {{dmi / "product_name", "\x01\x02\n"}}, fallback},
        {"long product", {{dmi / "product_name", std::string(130, 'p') + "\n"}}, std::string(120, 'p')},
        {"long product ending in a blank at the cut",
         {{dmi / "product_name", std::string(119, 'p') + " tail\n"}}, std::string(119, 'p')},
    };
    for (const auto& c : cases) {
        // Files of the row before would otherwise answer for this one, above all in the row that
        // plants none. The handler is not rebuilt between rows, so they also rely on each device
        // call reading the files afresh.
        fs::remove_all(machineRoot());
        for (const auto& [path, text] : c.files) {
            writeFile(path, text);
        }
        const Json answer = call(QStringLiteral("device"));
        EXPECT_EQ(answer, (Json{{"model", c.expected}})) << c.name;
    }
}

TEST_F(AccessStoreHandlerTest, TheAppAcceptsTheModelOfThisMachine) {
    NativeHost real;
    // No machine root is given, so the handler describes the computer running the test. The model
    // is therefore unknown here, and just its bounds can be checked.
    real.addHandler(std::make_unique<AccessStoreHandler>(store()));
    const NativeAccessStorage app(MethodChannel(kChannel, real, clock),
                                  AppInfoEntity{.version = QStringLiteral("2.0.1"), .buildNumber = QStringLiteral("9")});
    const Json device = settle(app.device());
    EXPECT_EQ(device["platform"], "macos");
    EXPECT_EQ(device["version"], "2.0.1+9");
    const QString model = QString::fromStdString(device["model"].get<std::string>());
    EXPECT_FALSE(model.isEmpty());
    // QString counts UTF-16 units, the same measure by which the next test places the cut.
    EXPECT_LE(model.size(), 120);
}

TEST_F(AccessStoreHandlerTest, AModelIsCutBetweenCharactersNotInsideOne) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // With the emoji the name is 119 + 2 = 121 units. A cut at 120 would keep half of the
    // surrogate pair, so the whole emoji has to go and 119 letters remain.
    std::string product(119, 'p');
    product += emoji;
    writeFile(machineRoot() / "sys/class/dmi/id/product_name", product + "\n");
    const QString model = QString::fromStdString(call(QStringLiteral("device"))["model"].get<std::string>());
    EXPECT_EQ(model, QString(119, QLatin1Char('p')));
}

}  // namespace
}  // namespace quil::host
