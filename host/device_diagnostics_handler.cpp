/*
 * Builds a snapshot of the machine from files below a root folder and from a small interface to
 * the running system, and returns it as one JSON object. The readers give an empty optional or
 * "unknown" for what they cannot determine, and empty values are left out, so a missing file costs
 * its own key and not the whole answer. Routes, interface flags and resolver settings are combined
 * into one network verdict. A channel call gathers on a detached thread and passes the result to
 * the waiting coroutine; the direct call gathers on the caller's thread.
 */
#include "host/device_diagnostics_handler.h"

#include "app/core/async/shared_future.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/data/device_snapshot.h"
#include "host/system_files.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The stand-in core names its TUN device "utun<N>"; a default route there is the app's own tunnel
// and says nothing about the link underneath.
constexpr std::string_view kTunnelPrefix = "utun";

using sysfs::deviceTreeModel;
using sysfs::firmwareText;
using sysfs::readFile;
using sysfs::readValue;
using sysfs::trimmed;

// Accepts the text only when all of it is a number: "12kB", an empty string, a leading space and a
// value too large for the type all give none. In base 16 a 0x prefix is refused as well, because
// parsing stops at the x.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return value;
}

// A value of os-release: shell-like, optionally quoted, with backslash escapes.
std::string unquote(std::string_view value) {
    std::string out;
    char quote = '\0';
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        quote = value.front();
        value.remove_prefix(1);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An unquoted value leaves quote as the null character, so it runs to its end; a quoted
        // one stops at the matching quote and the rest is ignored.
        if (c == quote) {
            break;
        }
        // Single quotes keep backslashes literal, as in a shell. Elsewhere the character after the
        // backslash is taken as it is, and a lone backslash at the end stays.
        if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            out += value[++i];
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<std::string> osVersion(const fs::path& root) {
    for (const char* place : {"etc/os-release", "usr/lib/os-release"}) {
        const auto text = readFile(root / place);
        if (!text) {
            continue;
        }
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            constexpr std::string_view kKey = "PRETTY_NAME=";
            if (line.starts_with(kKey)) {
                return unquote(trimmed(std::string_view(line).substr(kKey.size())));
            }
        }
        // The first file that can be read decides: without the key in it, the second place is not
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string osArch(const std::string& machine) {
    static const std::map<std::string, std::string, std::less<>> kArchitectures = {
        {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"armv6l", "arm"}, {"armv7l", "arm"},
        {"i386", "x86"},      {"i486", "x86"},      {"i586", "x86"},   {"i686", "x86"}};
    const auto found = kArchitectures.find(machine);
    return found == kArchitectures.end() ? "unknown" : found->second;
}

// The count of "0-3,6,8-9" in /sys/devices/system/cpu/online.
std::optional<std::int64_t> onlineProcessors(const fs::path& root) {
    const auto text = readValue(root / "sys/devices/system/cpu/online");
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    std::istringstream ranges(*text);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        const auto dash = range.find('-');
        // Without a dash find gives npos, and substr then takes the whole range, so "6" is both
        // first and last. For "0-3,6,8-9" the loop adds 4, 1 and 2, which makes 7.
        const auto first = parseNumber<std::int64_t>(std::string_view(range).substr(0, dash));
        const auto last = dash == std::string::npos
                              ? first
                              : parseNumber<std::int64_t>(std::string_view(range).substr(dash + 1));
        // One malformed or reversed range voids the whole count rather than giving one that is too
        // low.
        if (!first || !last || *last < *first) {
            return std::nullopt;
        }
        count += *last - *first + 1;
    }
    return count;
}

// Whether a table starts with a line of column titles that must be skipped.
enum class Titles { none, firstLine };

// The blank-separated rows of a table file; none when it cannot be read.
std::optional<std::vector<std::vector<std::string>>> tableRows(const fs::path& path,
                                                               Titles titles) {
    std::ifstream table(path);
    if (!table) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    if (titles == Titles::firstLine) {
        std::getline(table, line);
    }
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // A blank line still adds an empty row, so callers check the row's size before indexing
        // it.
        std::vector<std::string>& row = rows.emplace_back();
        for (std::string field; fields >> field;) {
            row.push_back(std::move(field));
        }
    }
    return rows;
}

std::optional<std::int64_t> physicalMemoryMb(const fs::path& root) {
    const auto rows = tableRows(root / "proc/meminfo", Titles::none);
    if (!rows) {
        return std::nullopt;
    }
    for (const auto& row : *rows) {
        // MemTotal counts units of 1024 bytes despite its kB label, so 16384000 becomes 16000; the
        // division rounds down.
        if (row.size() == 3 && row[0] == "MemTotal:" && row[2] == "kB") {
            const auto kib = parseNumber<std::int64_t>(row[1]);
            return kib ? std::optional(*kib / 1024) : std::nullopt;
        }
    }
    return std::nullopt;
}

struct Battery {
    std::optional<std::int64_t> percent;
    std::string state;
};

std::string batteryState(const std::optional<std::string>& status) {
    static const std::map<std::string, std::string, std::less<>> kStates = {
        {"Charging", "charging"},
        {"Full", "full"},
        {"Discharging", "discharging"},
        {"Not charging", "not_charging"}};
    const auto found = status ? kStates.find(*status) : kStates.end();
    return found == kStates.end() ? "unknown" : found->second;
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // A missing folder sets the error and ends the loop at once, giving an empty list. Sorting
    // matters because directory order is unspecified and systemBattery takes the first match.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The machine's own battery: a mouse's or a keyboard's reports itself with scope "Device".
std::optional<Battery> systemBattery(const fs::path& root) {
    for (const auto& supply : sortedEntries(root / "sys/class/power_supply")) {
        // A missing file compares unequal to any text: without type the supply is skipped, while
        // without scope or present it still counts.
        if (readValue(supply / "type") != "Battery" || readValue(supply / "scope") == "Device" ||
            readValue(supply / "present") == "0") {
            continue;
        }
        Battery battery;
        if (const auto capacity = readValue(supply / "capacity")) {
            battery.percent = parseNumber<std::int64_t>(*capacity);
        }
        battery.state = batteryState(readValue(supply / "status"));
        // The first battery by path answers alone; BAT1 is not looked at when BAT0 qualifies.
        return battery;
    }
    return std::nullopt;
}

std::optional<bool> lowPowerMode(const fs::path& root) {
    const auto profile = readValue(root / "sys/firmware/acpi/platform_profile");
    if (!profile || profile->empty()) {
        return std::nullopt;
    }
    return *profile == "low-power";
}

struct DefaultRoute {
    std::string interface;
    std::uint64_t metric = 0;
};

// Text that does not parse gives none, which is not equal to 0, so a malformed field never passes
// for zero.
bool isZero(std::string_view hex) {
    return parseNumber<std::uint64_t>(hex, 16) == 0u;
}

bool isUsableRoute(std::string_view hexFlags) {
    const auto flags = parseNumber<std::uint64_t>(hexFlags, 16);
    // Flags 0003 pass, being up and through a gateway; 0201 is up but carries the reject bit, so
    // it leads nowhere and is refused.
    return flags && (*flags & RTF_UP) != 0 && (*flags & RTF_REJECT) == 0;
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...: hexadecimal but the metric.
std::optional<std::vector<DefaultRoute>> ipv4DefaultRoutes(const fs::path& root) {
    const auto rows = tableRows(root / "proc/net/route", Titles::firstLine);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<DefaultRoute> routes;
    for (const auto& row : *rows) {
        // A default route has destination and mask both zero; a zero destination alone could be a
        // narrower route.
        if (row.size() < 8 || !isZero(row[1]) || !isZero(row[7]) || !isUsableRoute(row[3])) {
            continue;
        }
        if (const auto metric = parseNumber<std::uint64_t>(row[6])) {
            routes.push_back({row[0], *metric});
        }
    }
    return routes;
}

// Destination Length Source Length NextHop Metric RefCnt Use Flags Iface: all hexadecimal.
std::optional<std::vector<DefaultRoute>> ipv6DefaultRoutes(const fs::path& root) {
    const auto rows = tableRows(root / "proc/net/ipv6_route", Titles::none);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<DefaultRoute> routes;
    for (const auto& row : *rows) {
        // A prefix length of zero already means every address, so the destination itself is not
        // compared.
        if (row.size() < 10 || !isZero(row[1]) || !isUsableRoute(row[8])) {
            continue;
        }
        // Hexadecimal here: 00000400 is 1024, where the IPv4 table would write 1024.
        if (const auto metric = parseNumber<std::uint64_t>(row[5], 16)) {
            routes.push_back({row[9], *metric});
        }
    }
    return routes;
}

bool hasNameserver(const fs::path& root) {
    const auto rows = tableRows(root / "etc/resolv.conf", Titles::none);
    return rows && std::ranges::any_of(*rows, [](const std::vector<std::string>& row) {
               return row.size() >= 2 && row[0] == "nameserver";
           });
}

// An interface name as the kernel allows it, safe to use as one path segment.
bool isInterfaceName(std::string_view name) {
    // IFNAMSIZ includes the terminating null, so names have at most 15 characters. The remaining
    // tests keep the joined path inside sys/class/net.
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

std::string connectionType(const fs::path& root, const std::string& interface) {
    if (!isInterfaceName(interface)) {
        return "unknown";
    }
    const fs::path device = root / "sys/class/net" / interface;
    std::error_code error;
    // Wireless signs are checked before the type, because Wi-Fi devices commonly report the
    // Ethernet type 1 too.
    if (fs::is_directory(device / "wireless", error) || fs::exists(device / "phy80211", error)) {
        return "wifi";
    }
    if (const auto uevent = readFile(device / "uevent")) {
        std::istringstream lines(*uevent);
        std::string line;
        while (std::getline(lines, line)) {
            if (line == "DEVTYPE=wlan") {
                return "wifi";
            }
            if (line == "DEVTYPE=wwan") {
                return "cellular";
            }
        }
    }
    return readValue(device / "type") == "1" ? "ethernet" : "unknown";
}

struct NetworkState {
    std::string status;
    std::string connection;
};

NetworkState networkState(const fs::path& root, const DeviceDiagnosticsHandler::System& system) {
    auto ipv4 = ipv4DefaultRoutes(root);
    auto ipv6 = ipv6DefaultRoutes(root);
    if (!ipv4 && !ipv6) {
        // Without a routing table to read, an absent route proves nothing.
        return {"unknown", "unknown"};
    }
    std::vector<DefaultRoute> routes = ipv4.value_or(std::vector<DefaultRoute>{});
    if (ipv6) {
        std::ranges::move(*ipv6, std::back_inserter(routes));
    }
    // Only readable tables without a default route count as offline; one readable table is enough
    // for that.
    if (routes.empty()) {
        return {"offline", "unknown"};
    }
    std::map<std::string, DeviceDiagnosticsHandler::System::Interface, std::less<>> interfaces;
    for (auto& interface : system.interfaces()) {
        interfaces.emplace(interface.name, interface);
    }
    std::vector<DefaultRoute> live;
    std::ranges::copy_if(routes, std::back_inserter(live), [&](const DefaultRoute& route) {
        const auto found = interfaces.find(route.interface);
        return found != interfaces.end() && found->second.up;
    });
    // Routes exist here, so a dead interface or a missing resolver entry makes the state
    // uncertain, not offline.
    if (live.empty() || !hasNameserver(root)) {
        return {"unknown", "unknown"};
    }
    const DefaultRoute* best = nullptr;
    for (const auto& route : live) {
        // Loopback and tunnel are left out only when naming the link, after the status is settled:
        // with a tunnel as the sole default route the answer is available and unknown.
        if (interfaces.at(route.interface).loopback || route.interface.starts_with(kTunnelPrefix)) {
            continue;
        }
        // The lowest metric wins, and the strict comparison keeps the earlier route on a tie, IPv4
        // before IPv6. With eth0 at 100 and wlan0 at 600, eth0 is classified.
        if (best == nullptr || route.metric < best->metric) {
            best = &route;
        }
    }
    return {"available", best ? connectionType(root, best->interface) : "unknown"};
}

// Adds the value only as the app would keep it, so the answer never carries what the app drops.
void put(Json& answer, const char* key, const Json& value) {
    if (auto kept = acceptedNativeValue(key, value)) {
        answer[key] = std::move(*kept);
    }
}

template <typename T>
void put(Json& answer, const char* key, const std::optional<T>& value) {
    if (value) {
        // Wrapping the value as Json selects the overload above, so optional values pass the same
        // filter; an empty one adds no key, not even a null.
        put(answer, key, Json(*value));
    }
}

Json gather(const fs::path& root, const DeviceDiagnosticsHandler::System& system) {
    Json answer = Json::object();
    const NetworkState network = networkState(root, system);
    put(answer, "connection_type", network.connection);
    put(answer, "network_status", network.status);
    const fs::path dmi = root / "sys/class/dmi/id";
    auto model = firmwareText(dmi / "product_name");
    put(answer, "device_model", model ? model : deviceTreeModel(root));
    put(answer, "manufacturer", firmwareText(dmi / "sys_vendor"));
    put(answer, "os_version", osVersion(root));
    put(answer, "cpu_count", onlineProcessors(root));
    put(answer, "physical_memory_mb", physicalMemoryMb(root));
    const auto battery = systemBattery(root);
    if (battery) {
        put(answer, "battery_percent", battery->percent);
    }
    put(answer, "low_power_mode", lowPowerMode(root));
    put(answer, "os_arch", osArch(system.machine()));
    // Uses the battery read earlier, so percent and state describe the same one. ordered_json
    // keeps insertion order, so moving this line moves the key in the answer.
    if (battery) {
        put(answer, "battery_state", battery->state);
    }
    return answer;
}

class HostSystem final : public DeviceDiagnosticsHandler::System {
public:
    std::string machine() const override {
        utsname name{};
        return uname(&name) == 0 ? std::string(name.machine) : std::string();
    }

    std::vector<Interface> interfaces() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            return {};
        }
        // getifaddrs lists an interface once per address; its flags are the same in each.
        std::vector<Interface> interfaces;
        std::set<std::string> seen;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || !seen.insert(entry->ifa_name).second) {
                continue;
            }
            const unsigned flags = entry->ifa_flags;
            // Both flags are needed: an interface can be switched on with no cable or network
            // attached, and a route through it is then no use.
            interfaces.push_back({entry->ifa_name,
                                  (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0,
                                  (flags & IFF_LOOPBACK) != 0});
        }
        // The list belongs to the caller and is released once, after the names have been copied
        // into strings.
        freeifaddrs(list);
        return interfaces;
    }
};

}  // namespace

std::shared_ptr<const DeviceDiagnosticsHandler::System> DeviceDiagnosticsHandler::hostSystem() {
    return std::make_shared<HostSystem>();
}

// system must not be null, since gathering dereferences it without a check.
DeviceDiagnosticsHandler::DeviceDiagnosticsHandler(std::filesystem::path root,
                                                   std::shared_ptr<const System> system)
    : m_root(std::move(root)), m_system(std::move(system)) {}

Json DeviceDiagnosticsHandler::snapshot() const {
    return gather(m_root, *m_system);
}

QCoro::Task<Json> DeviceDiagnosticsHandler::handle(MethodCall call) {
    if (call.method != QString::fromLatin1(kMethod)) {
        throw MissingHandlerException(call.method);
    }
    Completer<Json> done;
    // The thread holds what it reads, so it may outlive this handler.
    std::thread([done, root = m_root, system = m_system]() mutable {
        // An exception leaving a thread's function would end the process, so it is turned into a
        // failed future that the waiting caller sees.
        try {
            done.complete(gather(root, *system));
        } catch (const std::exception& error) {
            done.fail(
                PlatformException(QStringLiteral("UNAVAILABLE"), QString::fromUtf8(error.what())));
        }
    }).detach();
    co_return co_await done.future();
}

}  // namespace quil::host
