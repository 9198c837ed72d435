#include "app/utils/forbidden_host.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quil {

namespace {

// The host as the resolver's name mapping leaves it: full-width digits, letters and dots become
// ASCII and invisible format characters go. nullopt when other non-ASCII text remains: that is
// an internationalised name, never an address.
std::optional<QByteArray> asciiForm(QStringView host) {
    const bool ascii = std::all_of(host.cbegin(), host.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        QByteArray out(host.size(), Qt::Uninitialized);
        std::transform(host.cbegin(), host.cend(), out.begin(), [](QChar c) {
            const char16_t u = c.unicode();
            return static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
        });
        return out;
    }
    const QString mapped = host.toString().normalized(QString::NormalizationForm_KC).toLower();
    QByteArray out(mapped.size(), Qt::Uninitialized);
    char* write = out.data();
    for (const QChar c : mapped) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            *write++ = static_cast<char>(u);
        } else if (u == 0x3002) {  // the ideographic full stop separates labels like '.'
            *write++ = '.';
        } else if (c.category() != QChar::Other_Format) {
            return std::nullopt;
        }
    }
    out.truncate(write - out.data());
    return out;
}

int digitValue(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// inet_aton's reading: one to four parts, each decimal, octal (a leading 0) or hexadecimal
// (0x), the last part filling the bytes that remain. nullopt for anything else.
std::optional<std::uint32_t> readIpv4(std::string_view text) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    std::size_t i = 0;
    for (;;) {
        if (count == parts.size() || i >= text.size() || text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        unsigned base = 10;
        bool digits = false;
        if (text[i] == '0') {
            ++i;
            if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
                base = 16;
                ++i;
            } else {
                base = 8;
                digits = true;
            }
        }
        std::uint64_t value = 0;
        for (int digit = 0; i < text.size() && (digit = digitValue(text[i], base)) >= 0; ++i) {
            value = value * base + static_cast<unsigned>(digit);
            digits = true;
            if (value > 0xffffffffu) {
                return std::nullopt;
            }
        }
        if (!digits) {
            return std::nullopt;
        }
        parts[count++] = value;
        if (i == text.size()) {
            break;
        }
        if (text[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
    std::uint64_t address = 0;
    for (std::size_t p = 0; p + 1 < count; ++p) {
        if (parts[p] > 0xff) {
            return std::nullopt;
        }
        address |= parts[p] << (24 - 8 * p);
    }
    const std::uint64_t last = parts[count - 1];
    if (last > (0xffffffffull >> (8 * (count - 1)))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(address | last);
}

// A last label that a URL parser reads as a number makes the whole host an IPv4 address.
bool looksNumeric(std::string_view label) {
    if (label.starts_with("0x")) {
        label.remove_prefix(2);
        return std::all_of(label.begin(), label.end(), [](char c) { return digitValue(c, 16) >= 0; });
    }
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isForbiddenIpv4(std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 28) == 0xE || a == 0;
}

bool isForbiddenIpv6(const in6_addr& address) {
    const auto* b = address.s6_addr;
    const bool firstTenZero = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; });
    const std::uint32_t tail = static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                               static_cast<std::uint32_t>(b[14]) << 8 | b[15];
    if (firstTenZero && b[10] == 0xff && b[11] == 0xff) {
        return isForbiddenIpv4(tail);  // IPv4-mapped: the socket connects to the IPv4 address
    }
    if (firstTenZero && b[10] == 0 && b[11] == 0) {
        // "::" and "::1" themselves, and the old IPv4-compatible form of an IPv4 address.
        return tail <= 1 || isForbiddenIpv4(tail);
    }
    return b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool isForbiddenIpv6Host(const QByteArray& host) {
    // A zone ("%eth0", or "%25eth0" as a URL writes it) names an interface, not another address.
    const qsizetype percent = host.indexOf('%');
    const QByteArray address = percent >= 0 ? host.left(percent) : host;
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.constData(), &parsed) != 1) {
        return true;  // written as an address, but not one we can read
    }
    return isForbiddenIpv6(parsed);
}

}  // namespace

bool isForbiddenHost(QStringView host) {
    const auto ascii = asciiForm(host);
    if (!ascii) {
        return false;
    }
    QByteArray text = *ascii;
    if (text.contains(':')) {
        return isForbiddenIpv6Host(text);
    }
    if (text.contains('%')) {
        return true;
    }
    if (text.endsWith('.')) {
        text.chop(1);  // the root label: "127.0.0.1." and "localhost." resolve as without it
    }
    if (text.isEmpty() || text.startsWith('.') || text.endsWith('.') || text.contains("..")) {
        return true;
    }
    if (text == "localhost" || text.endsWith(".localhost")) {
        return true;
    }
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    const std::size_t lastDot = view.rfind('.');
    if (!looksNumeric(lastDot == std::string_view::npos ? view : view.substr(lastDot + 1))) {
        return false;
    }
    const auto address = readIpv4(view);
    return !address || isForbiddenIpv4(*address);
}

}  // namespace quil
