/*
 * Checks what the device diagnostics handler answers about a machine and that the app's collector
 * keeps it. The handler reads files below a root folder and asks a System for the machine name and
 * interfaces, so the tests pair a fixture tree or a temporary folder with a FakeSystem. Most
 * answers are taken straight from snapshot(); others travel through a NativeHost and a
 * MethodChannel to the collector and are compared key by key. The last tests use the real machine,
 * where values vary, so they check presence, type and agreement between the two ends. A host used
 * as the installed native side has to outlive the guard that installs it.
 */
#include "host/device_diagnostics_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/quil/data/device_snapshot.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "quil_build_paths.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <set>
#include <sstream>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Interface = DeviceDiagnosticsHandler::System::Interface;

// The keys a native answer may hold; a key outside this set fails the tests that walk an answer.
// It isn't the collector's full list: the snapshot also carries device_status, which the handler
// doesn't send.
const std::set<std::string> kNativeKeys = {
    "device_model",       "manufacturer",    "os_version",     "cpu_count",
    "physical_memory_mb", "battery_percent", "low_power_mode", "os_arch",
    "battery_state",      "connection_type", "network_status"};

// Gives fixed values for what the handler can't read from a file tree. Its interfaces and the
// tree's routing tables have to name the same links, since a default route on an interface missing
// from this list counts as unknown.
class FakeSystem final : public DeviceDiagnosticsHandler::System {
public:
    FakeSystem(std::string machine, std::vector<Interface> interfaces)
        : m_machine(std::move(machine)), m_interfaces(std::move(interfaces)) {}

    std::string machine() const override { return m_machine; }
    std::vector<Interface> interfaces() const override { return m_interfaces; }

private:
    std::string m_machine;
    std::vector<Interface> m_interfaces;
};

std::shared_ptr<FakeSystem> fakeSystem(std::string machine, std::vector<Interface> interfaces) {
    return std::make_shared<FakeSystem>(std::move(machine), std::move(interfaces));
}

// An ordered_json object compares its keys in sequence, so two answers with equal values in
// another order would differ. Dumping and parsing into the plain json type sorts the keys and
// leaves only the content to compare.
nlohmann::json unordered(const Json& value) {
    return nlohmann::json::parse(value.dump());
}

fs::path fixtureTree(const std::string& machine) {
    return fs::path(QUIL_TEST_FIXTURES) / "device_diagnostics" / machine;
}

// A file that can't be opened gives an empty text and no error, so the callers below treat a tree
// without a routing table or resolver file as one with no entries.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on runs of white space, so the tabs of the IPv4 table and the padded columns of the IPv6
// table both give plain fields with no empty ones between them.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// What must never leave the handler, as written in a fixture tree: interface names, the
// addresses of the routing tables and the resolver's entries, and every identifier file.
std::set<std::string> privateTexts(const fs::path& root, const std::vector<Interface>& interfaces) {
    std::set<std::string> texts;
    const auto add = [&](const std::string& text) {
        // Very short texts and all-zero fields are passed over, because they could turn up in a
        // harmless value by chance. The name "lo" has two characters and the default destination
        // "00000000" has only zeros, so neither is searched for, while "eth0" is.
        if (text.size() >= 3 && text.find_first_not_of('0') != std::string::npos) {
            texts.insert(text);
        }
    };
    for (const auto& interface : interfaces) {
        add(interface.name);
    }
    std::istringstream ipv4(fileText(root / "proc/net/route"));
    std::string line;
    // Drops the row of titles that opens the IPv4 table; otherwise words such as "Iface" would
    // count as private. The IPv6 table has no such row, so its loop starts at the first line.
    std::getline(ipv4, line);
    while (std::getline(ipv4, line)) {
        const auto fields = words(line);
        // Interface, destination and gateway. A row with fewer fields makes at() throw, so a
        // malformed fixture fails the test rather than being checked in part.
        for (std::size_t column : {0u, 1u, 2u}) {
            add(fields.at(column));
        }
    }
    std::istringstream ipv6(fileText(root / "proc/net/ipv6_route"));
    while (std::getline(ipv6, line)) {
        const auto fields = words(line);
        // Destination, source, next hop and, as the tenth field, the interface name. The prefix
        // lengths in columns 1 and 3 and the counters are left out, as they identify nothing.
        for (std::size_t column : {0u, 2u, 4u, 9u}) {
            add(fields.at(column));
        }
    }
    std::istringstream resolver(fileText(root / "etc/resolv.conf"));
    while (std::getline(resolver, line)) {
        const auto fields = words(line);
        // Takes the word after the keyword, such as a nameserver's address or the first search
        // domain. Comments are skipped, and so are options, whose second word is an ordinary
        // setting.
        if (fields.size() >= 2 && fields[0] != "#" && fields[0] != ";" && fields[0] != "options") {
            add(fields[1]);
        }
    }
    // Both spellings of the serial number are needed: the firmware's device tree writes it with a
    // hyphen. The name "address" covers the hardware address file in each interface's folder.
    const std::set<std::string> identifiers = {"address",      "product_serial", "product_uuid",
                                               "board_serial", "serial_number",  "serial-number"};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && identifiers.contains(entry.path().filename().string())) {
            const std::string text = fileText(entry.path());
            // Keeps the first line, or the text before a NUL, which ends device tree strings. The
            // length 2 is needed because the string would otherwise stop at its own NUL and search
            // for the newline alone. With neither character present, the whole text is taken.
            add(text.substr(0, text.find_first_of(std::string("\n\0", 2))));
        }
    }
    return texts;
}

// The app reaches `host` as its installed native side for as long as this lives.
class InstalledNativeSide {
public:
    explicit InstalledNativeSide(NativeHost& host) { installNativeMessenger(&host); }
    // Clears the messenger instead of restoring an earlier one, so two of these must not overlap.
    // Declare it after its host: it's then destroyed first, and the app never holds a pointer to a
    // dead host. Copying is deleted because a copy's end would uninstall the host too early.
    ~InstalledNativeSide() { installNativeMessenger(nullptr); }
    InstalledNativeSide(const InstalledNativeSide&) = delete;
    InstalledNativeSide& operator=(const InstalledNativeSide&) = delete;
};

// Hands the host to the channel directly, so no installed messenger is involved. The host owns the
// handler, and runTask waits for the snapshot before the collector, host and clock are destroyed
// in that order.
Json collectThroughTheApp(std::unique_ptr<NativeChannelHandler> handler) {
    test::FakeClock clock;  // never advanced: the reply comes from the handler's own thread
    NativeHost host;
    host.addHandler(std::move(handler));
    const DeviceSnapshotCollector collector(
        MethodChannel(QString::fromLatin1(DeviceDiagnosticsHandler::kChannel), host, clock),
        DeviceSnapshotCollector::kTimeout);
    return test::runTask(collector.collect());
}

// One fixture tree with the system values that belong to it. The expected object is the complete
// answer, so a key left out of it must also be absent from the handler's answer.
struct MachineCase {
    const char* tree;
    std::string machine;
    std::vector<Interface> interfaces;
    Json expected;
};

TEST(DeviceDiagnosticsHandlerTest, AnswersWhatEachMachineShowsAndNothingPrivate) {
    // The fields are the name, whether the link is live, and whether it's the loopback.
    const Interface lo{"lo", true, true};
    const std::vector<MachineCase> cases = {
        {"laptop_wifi",
         "x86_64",
         {lo, {"enp0s31f6", false, false}, {"wlp2s0", true, false}, {"docker0", true, false}},
         {{"connection_type", "wifi"},
          {"network_status", "available"},
          {"device_model", "XPS 13 9310"},
          {"manufacturer", "Dell Inc."},
          {"os_version", "Debian GNU/Linux 12 (bookworm)"},
          {"cpu_count", 8},
          {"physical_memory_mb", 15936},
          {"battery_percent", 64},
          {"low_power_mode", true},
          {"os_arch", "x86_64"},
          {"battery_state", "discharging"}}},
        {"desktop_ethernet",
         "i686",
         {lo, {"enp3s0", true, false}},
         {{"connection_type", "ethernet"},
          {"network_status", "available"},
          {"manufacturer", "ASRock"},
          {"os_version", "Fedora Linux 39 (Workstation Edition)"},
          {"cpu_count", 9},
          {"physical_memory_mb", 3944},
          {"low_power_mode", false},
          {"os_arch", "x86"}}},
        {"virtual_machine",
         "x86_64",
         {lo, {"ens3", true, false}},
         {{"connection_type", "ethernet"},
          {"network_status", "available"},
          {"os_version", "Ubuntu 24.04 LTS"},
          {"cpu_count", 1},
          {"physical_memory_mb", 1982},
          {"os_arch", "x86_64"}}},
        {"no_default_route",
         "armv7l",
         {lo, {"eth0", true, false}},
         {{"connection_type", "unknown"},
          {"network_status", "offline"},
          {"device_model", "Raspberry Pi 4 Model B Rev 1.4"},
          {"os_version", "Raspbian GNU/Linux 11 (bullseye)"},
          {"cpu_count", 4},
          {"physical_memory_mb", 3793},
          {"os_arch", "arm"}}},
        {"tunnel_only",
         "aarch64",
         {lo, {"utun0", true, false}, {"enp0s31f6", true, false}},
         {{"connection_type", "unknown"},
          {"network_status", "available"},
          {"device_model", "20XW0055US"},
          {"manufacturer", "LENOVO"},
          {"os_version", "Arch Linux"},
          {"cpu_count", 16},
          {"physical_memory_mb", 31852},
          {"battery_percent", 100},
          {"low_power_mode", false},
          {"os_arch", "arm64"},
          {"battery_state", "full"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        const fs::path root = fixtureTree(c.tree);
        ASSERT_TRUE(fs::is_directory(root));
        const Json answer =
            DeviceDiagnosticsHandler(root, fakeSystem(c.machine, c.interfaces)).snapshot();
        EXPECT_EQ(unordered(answer), unordered(c.expected));

        // Only string values are searched, since numbers and booleans can't carry a name or an
        // address, and reading them as strings would throw.
        for (const auto& [key, value] : answer.items()) {
            EXPECT_TRUE(kNativeKeys.contains(key)) << key;
            if (!value.is_string()) {
                continue;
            }
            for (const auto& text : privateTexts(root, c.interfaces)) {
                EXPECT_EQ(value.get<std::string>().find(text), std::string::npos)
                    << key << " holds " << text;
            }
        }

        // The app keeps the whole answer after its trip through the channel's encoding.
        const Json snapshot = collectThroughTheApp(
            std::make_unique<DeviceDiagnosticsHandler>(root, fakeSystem(c.machine, c.interfaces)));
        // A key the collector dropped reads as null here and fails the comparison under its own
        // name instead of throwing.
        for (const auto& [key, value] : answer.items()) {
            EXPECT_EQ(snapshot.value(key, Json()), value) << key;
        }
        // The model and the system version together decide device_status; the manufacturer doesn't
        // count. The virtual machine has no model, so it's "unavailable", while the tree without a
        // default route has no manufacturer and is still "available".
        const bool described = answer.contains("device_model") && answer.contains("os_version");
        EXPECT_EQ(snapshot["device_status"], described ? "available" : "unavailable");
    }
}

// A machine written into a temporary folder, for the network's many shapes.
class TempMachine {
public:
    TempMachine() { EXPECT_TRUE(m_dir.isValid()); }

    fs::path root() const { return fs::path(m_dir.path().toStdString()); }

    // Makes the parent folders first, as opening a file in a missing folder would fail silently.
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before a handler reads it. An empty text still creates the file, which the phy80211 and
    // wireless cases rely on.
    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    QTemporaryDir m_dir;
};

const std::string kRouteTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A zero destination with a zero mask makes this a default route. The metric is decimal in this
// table. The lowest flag bit means the route is up: "0003" has it, and the "0002" of one case
// doesn't.
std::string ipv4Default(const std::string& interface, int metric, const char* flags = "0003") {
    return interface + "\t00000000\t0102A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
           "\t00000000\t0\t0\t0\n";
}

// The zero destination with prefix length 00 makes it a default route. Unlike the IPv4 table, this
// one writes the metric in hexadecimal, so "00000100" is 256.
std::string ipv6Default(const std::string& interface, const char* metric,
                        const char* flags = "00450003") {
    return std::string(
               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
               "fe800000000000000000000000000001 ") +
           metric + " 00000001 00000000 " + flags + " " + interface + "\n";
}

// It has a default route's destination, but its flags lack the lowest bit, so it isn't up.
// Counting it would make a machine without a network look as if it had a route.
const std::string kLoopbackReject =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

// An empty resolver text means that no resolver file is written, which differs from a file without
// a nameserver, though both should give an unknown state.
struct NetworkCase {
    const char* name;
    std::string ipv4;  // the table's rows, after its titles
    std::string ipv6;
    std::string resolver;
    std::vector<Interface> interfaces;
    std::map<std::string, std::string> files;  // below sys/class/net
    std::string status;
    std::string connection;
};

// Readable tables without a usable default route mean "offline". A route without a nameserver or a
// live, listed interface means "unknown", and all of them together mean "available". The kind of
// link follows the cheapest usable route: IPv4 metric 600 on wlan0 loses to 256 on wwan0, so the
// answer is cellular. The tunnel's own route is set aside even at metric 0, so eth0 at 100 names
// the link.
TEST(DeviceDiagnosticsHandlerTest, NetworkStateFromRoutesInterfacesAndResolver) {
    const Interface lo{"lo", true, true};
    const Interface eth{"eth0", true, false};
    const std::string ns = "nameserver 10.0.0.1\n";
    const std::vector<NetworkCase> cases = {
        {"a default route on a live Ethernet port",
         ipv4Default("eth0", 100),
         "",
         ns,
         {lo, eth},
         {{"eth0/type", "1\n"}},
         "available",
         "ethernet"},
        {"no nameserver leaves the state unknown",
         ipv4Default("eth0", 100),
         "",
         "search example.net\n# nameserver 10.0.0.1\n",
         {lo, eth},
         {{"eth0/type", "1\n"}},
         "unknown",
         "unknown"},
        {"no resolver file leaves the state unknown",
         ipv4Default("eth0", 100),
         "",
         "",
         {lo, eth},
         {{"eth0/type", "1\n"}},
         "unknown",
         "unknown"},
        {"a default route on a port without carrier only",
         ipv4Default("eth0", 100),
         "",
         ns,
         {lo, {"eth0", false, false}},
         {{"eth0/type", "1\n"}},
         "unknown",
         "unknown"},
        {"a default route on an interface the system does not list",
         ipv4Default("eth9", 100),
         "",
         ns,
         {lo, eth},
         {{"eth9/type", "1\n"}},
         "unknown",
         "unknown"},
        {"a route that is not up is no route",
         ipv4Default("eth0", 100, "0002"),
         "",
         ns,
         {lo, eth},
         {{"eth0/type", "1\n"}},
         "offline",
         "unknown"},
        {"the loopback's reject route is no route",
         "",
         kLoopbackReject,
         ns,
         {lo, eth},
         {},
         "offline",
         "unknown"},
        {"the cheapest default route across both families names the link",
         ipv4Default("wlan0", 600),
         ipv6Default("wwan0", "00000100"),
         ns,
         {lo, {"wlan0", true, false}, {"wwan0", true, false}},
         {{"wlan0/uevent", "DEVTYPE=wlan\n"}, {"wwan0/uevent", "DEVTYPE=wwan\n"}},
         "available",
         "cellular"},
        {"a wireless folder is Wi-Fi",
         ipv4Default("wlp1s0", 600),
         "",
         ns,
         {lo, {"wlp1s0", true, false}},
         {{"wlp1s0/type", "1\n"}, {"wlp1s0/wireless/.keep", ""}},
         "available",
         "wifi"},
        {"a phy80211 link is Wi-Fi",
         ipv4Default("wlp1s0", 600),
         "",
         ns,
         {lo, {"wlp1s0", true, false}},
         {{"wlp1s0/type", "1\n"}, {"wlp1s0/phy80211", ""}},
         "available",
         "wifi"},
        {"a point-to-point link of another program is of unknown kind",
         ipv4Default("wg0", 50),
         "",
         ns,
         {lo, {"wg0", true, false}},
         {{"wg0/type", "65534\n"}},
         "available",
         "unknown"},
        {"a live default route under the tunnel's still names the link",
         ipv4Default("utun3", 0) + ipv4Default("eth0", 100),
         "",
         ns,
         {lo, {"utun3", true, false}, eth},
         {{"eth0/type", "1\n"}},
         "available",
         "ethernet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a resolver file or link folder from one can't change
        // the answer of the next.
        TempMachine machine;
        machine.write("proc/net/route", kRouteTitles + c.ipv4);
        // Written even when it has no rows: an empty table shows that there's no IPv6 route, while
        // a missing one would leave that open.
        machine.write("proc/net/ipv6_route", c.ipv6);
        if (!c.resolver.empty()) {
            machine.write("etc/resolv.conf", c.resolver);
        }
        for (const auto& [path, text] : c.files) {
            machine.write("sys/class/net/" + path, text);
        }
        const Json answer =
            DeviceDiagnosticsHandler(machine.root(), fakeSystem("x86_64", c.interfaces)).snapshot();
        EXPECT_EQ(answer["network_status"], c.status);
        EXPECT_EQ(answer["connection_type"], c.connection);
    }
}

// Nothing is ever written to this folder, so each value that comes from a file has to be left out
// rather than sent as null or zero. Only the architecture is known: aarch64 becomes arm64, armv6l
// becomes arm, and a name outside the known ones, the empty one included, becomes "unknown".
TEST(DeviceDiagnosticsHandlerTest, AnEmptyMachineAnswersOnlyWhatItKnows) {
    TempMachine machine;
    const struct {
        const char* machine;
        const char* arch;
    } architectures[] = {{"x86_64", "x86_64"},   {"aarch64", "arm64"}, {"armv6l", "arm"},
                         {"armv7l", "arm"},      {"i386", "x86"},      {"i586", "x86"},
                         {"ppc64le", "unknown"}, {"", "unknown"}};
    for (const auto& a : architectures) {
        SCOPED_TRACE(a.machine);
        const Json answer =
            DeviceDiagnosticsHandler(machine.root(), fakeSystem(a.machine, {})).snapshot();
        // Without routing tables to read, a missing route proves nothing.
        EXPECT_EQ(unordered(answer), unordered(Json{{"connection_type", "unknown"},
                                                    {"network_status", "unknown"},
                                                    {"os_arch", a.arch}}));
    }
}

TEST(DeviceDiagnosticsHandlerTest, FirmwareTextsTheAppWouldDropAreLeftOut) {
    TempMachine machine;
    // A placeholder that boards ship with instead of a real model name. The device tree model
    // below is unusable too, so the missing device_model shows that neither source gets through.
    machine.write("sys/class/dmi/id/product_name", "System Product Name\n");
    machine.write("sys/class/dmi/id/sys_vendor", std::string(81, 'V') + "\n");
    // The tab inside the text is what makes it unusable; the NUL is the normal ending of a device
    // tree string. It's appended as a character because one inside the literal would be lost in
    // the conversion to std::string.
    machine.write("sys/firmware/devicetree/base/model", std::string("Board\tRev 2") + '\0');
    // The file holds quotes escaped within a quoted value, and the answer must carry them without
    // the backslashes.
    machine.write("etc/os-release", "PRETTY_NAME=\"Debian \\\"testing\\\"\"\n");
    const Json answer =
        DeviceDiagnosticsHandler(machine.root(), fakeSystem("x86_64", {})).snapshot();
    EXPECT_FALSE(answer.contains("device_model"));
    EXPECT_FALSE(answer.contains("manufacturer"));
    EXPECT_EQ(answer["os_version"], "Debian \"testing\"");
}

// Goes through the program's own handler registration and the installed messenger. The machine is
// arbitrary, so only types are checked, plus that the network status isn't one of two values that
// would mean no proper answer arrived.
TEST(DeviceDiagnosticsHandlerTest, TheProgramsHandlerAnswersFromThisMachine) {
    NativeHost host;
    installNativeHandlers(host);
    const InstalledNativeSide installed(host);
    const Json snapshot = test::runTask(collectDeviceSnapshot());

    EXPECT_TRUE(snapshot["os_version"].is_string());
    EXPECT_TRUE(snapshot["cpu_count"].is_number_integer());
    EXPECT_NE(snapshot["network_status"], "unsupported");
    EXPECT_NE(snapshot["network_status"], "timeout");
}

// The real handler, whose every answer the test keeps.
class RecordingHandler final : public NativeChannelHandler {
public:
    // Keeps a reference to the caller's vector, which therefore has to outlive the host that owns
    // this handler. The test below declares the vector before the host for that reason.
    explicit RecordingHandler(std::vector<Json>& answers) : m_answers(answers) {}

    QString channel() const override { return m_inner.channel(); }
    // The call is taken by value and moved on, so it stays valid while the coroutine is suspended.
    // The answer is copied into the list before it's returned, which records it as it was before
    // the channel encodes it.
    QCoro::Task<Json> handle(MethodCall call) override {
        Json answer = co_await m_inner.handle(std::move(call));
        m_answers.push_back(answer);
        co_return answer;
    }

private:
    DeviceDiagnosticsHandler m_inner;
    std::vector<Json>& m_answers;
};

TEST(DeviceDiagnosticsHandlerTest, TheAppKeepsEveryValueThisMachineSends) {
    std::vector<Json> answers;
    NativeHost host;
    host.addHandler(std::make_unique<RecordingHandler>(answers));
    const InstalledNativeSide installed(host);
    const Json snapshot = test::runTask(collectDeviceSnapshot());

    // Stops the test before front() is used on an empty list, and also shows that one collection
    // asks the handler exactly once.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers.front().contains("os_version"));
    EXPECT_TRUE(answers.front().contains("cpu_count"));
    for (const auto& [key, value] : answers.front().items()) {
        EXPECT_TRUE(kNativeKeys.contains(key)) << key;
        EXPECT_EQ(snapshot.value(key, Json()), value) << key;
    }
}

// The channel has its handler here, so the exception comes from the unknown method name and not
// from a missing channel. It reaches the test when runTask finishes the call.
TEST(DeviceDiagnosticsHandlerTest, OtherMethodsHaveNoHandler) {
    test::FakeClock clock;
    NativeHost host;
    host.addHandler(std::make_unique<DeviceDiagnosticsHandler>());
    MethodChannel channel(QString::fromLatin1(DeviceDiagnosticsHandler::kChannel), host, clock);
    EXPECT_THROW(test::runTask(channel.invoke(QStringLiteral("serialNumber"))),
                 MissingHandlerException);
}

}  // namespace
}  // namespace quil::host
