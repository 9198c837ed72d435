/*
 * Finds the machine's IPv4 default gateway by parsing the text of two kernel tables.
 * ProcGatewayReader::read loads the route table first and lets defaultRouteIn pick a route, then
 * looks up that route's address and device in the neighbour table to add the hardware address. The
 * parsers take plain text and keep no state, so each read reflects the tables at that moment. A
 * missing route table or route means no gateway, while a missing neighbour entry only leaves the
 * hardware address empty.
 */
#include "host/home_network_gateway.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace quil::host {
namespace {

// Route flags of the kernel's table.
constexpr std::uint32_t kRouteUp = 0x1;
constexpr std::uint32_t kRouteGateway = 0x2;
// Neighbour flag of a resolved entry.
constexpr std::uint32_t kNeighbourComplete = 0x2;
// Nothing the kernel writes there comes near this; a larger file is not the table.
constexpr std::size_t kMostTableBytes = 1 << 20;

// Runs of blanks count as one separator, so padded columns keep their index. The views point into
// `line` and are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

// A final newline adds no empty line, but blank lines in between are passed on. The `min` calls
// turn "not found" into the end of the text, so a last line without a newline is still delivered.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The prefix is stripped because `from_chars` does not accept it: "0x2" would stop at the "x". The
// whole text must be digits and fit 32 bits, so nine significant digits give none, as does a bare
// "0x".
std::optional<std::uint32_t> hexNumber(std::string_view text) {
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> decimalNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The table prints the address's network-order bytes read as one host number: its bytes in
// memory are the address's bytes in order, whatever the machine's byte order.
std::string dotted(std::uint32_t raw) {
    unsigned char bytes[4];
    std::memcpy(bytes, &raw, sizeof bytes);
    std::ostringstream out;
    out << int(bytes[0]) << '.' << int(bytes[1]) << '.' << int(bytes[2]) << '.' << int(bytes[3]);
    return out.str();
}

}  // namespace

std::optional<std::string> hardwareAddressText(std::string_view text) {
    // Six pairs of digits and five colons make 17 characters, which puts the colons at indexes 2,
    // 5, 8, 11 and 14, where `i % 3 == 2`.
    if (text.size() != 17) {
        return std::nullopt;
    }
    std::string lower(text);
    bool allZero = true;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char& c = lower[i];
        if (i % 3 == 2) {
            if (c != ':') {
                return std::nullopt;
            }
            continue;
        }
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
        allZero = allZero && c == '0';
    }
    if (allZero) {
        return std::nullopt;
    }
    return lower;
}

namespace {

std::optional<std::string> readTable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    // The last, partial chunk makes `read` fail yet still leaves bytes to take, hence the `gcount`
    // test. With 5000 bytes the passes give 4096, then 904, then nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMostTableBytes) {
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace

std::optional<DefaultGateway> defaultRouteIn(std::string_view routeTable) {
    std::optional<DefaultGateway> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    forEachLine(routeTable, [&](std::string_view line) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        const auto columns = fields(line);
        if (columns.size() < 8) {
            return;
        }
        const auto destination = hexNumber(columns[1]);
        const auto gateway = hexNumber(columns[2]);
        const auto flags = hexNumber(columns[3]);
        const auto metric = decimalNumber(columns[6]);
        const auto mask = hexNumber(columns[7]);
        // In the heading, "Destination" starts with hex digits but stops at the "s", so it parses
        // as none.
        if (!destination || !gateway || !flags || !metric || !mask) {
            return;  // the heading, or a line that is not a route
        }
        if (*destination != 0 || *mask != 0 || *gateway == 0 || (*flags & kRouteUp) == 0 ||
            (*flags & kRouteGateway) == 0) {
            return;
        }
        // The strict comparison keeps the first of several routes with equal metrics. `!best` lets
        // in a first route even when its metric is the largest 32-bit value.
        if (!best || *metric < bestMetric) {
            best = DefaultGateway{dotted(*gateway), std::string(columns[0]), std::nullopt};
            bestMetric = *metric;
        }
    });
    return best;
}

std::optional<std::string> hardwareAddressIn(std::string_view neighbourTable, const std::string& address,
                                             const std::string& interfaceName) {
    std::optional<std::string> found;
    forEachLine(neighbourTable, [&](std::string_view line) {
        // IP-address HW-type Flags HW-address Mask Device
        const auto columns = fields(line);
        // The device is compared too, since the same address can be listed on more than one
        // interface. Once an entry is found, the remaining lines are passed over.
        if (found || columns.size() < 6 || columns[0] != address || columns[5] != interfaceName) {
            return;
        }
        const auto flags = hexNumber(columns[2]);
        if (!flags || (*flags & kNeighbourComplete) == 0) {
            return;
        }
        found = hardwareAddressText(columns[3]);
    });
    return found;
}

ProcGatewayReader::ProcGatewayReader(std::filesystem::path procRoot) : m_procRoot(std::move(procRoot)) {}

std::optional<DefaultGateway> ProcGatewayReader::read() {
    const auto routes = readTable(m_procRoot / "net/route");
    if (!routes) {
        return std::nullopt;
    }
    auto gateway = defaultRouteIn(*routes);
    if (!gateway) {
        return std::nullopt;
    }
    if (const auto neighbours = readTable(m_procRoot / "net/arp")) {
        gateway->hardwareAddress = hardwareAddressIn(*neighbours, gateway->address, gateway->interfaceName);
    }
    return gateway;
}

}  // namespace quil::host
