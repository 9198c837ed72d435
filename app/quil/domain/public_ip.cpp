/*
 * Decides whether a text is an address the internet can reach, and words a reading for display.
 * validatedPublicIp() trims the text, tries IPv4 and then IPv6, and passes the parsed bytes to the
 * matching range check, which throws or lets the address through.
 */
#include "app/quil/domain/public_ip.h"

#include "app/core/error/app_error.h"

#include <arpa/inet.h>

#include <array>

namespace quil {
namespace {

constexpr qsizetype kMostTextLength = 64;

[[noreturn]] void invalid() {
    throw FormatException(QStringLiteral("Invalid public IP"));
}

[[noreturn]] void notPublic() {
    throw FormatException(QStringLiteral("Non-public IP"));
}

// s_addr is in network byte order, so octets[0] is the leftmost number. The first test has already
// thrown for 224 to 239, so first >= 224 below catches 240 to 255. Second octets are inclusive:
// 100.127 is refused, 100.128 passes.
void checkIpv4(const in_addr& address) {
    const auto* octets = reinterpret_cast<const unsigned char*>(&address.s_addr);
    const int first = octets[0];
    const int second = octets[1];
    if (first == 127 || (first == 169 && second == 254) || (first >= 224 && first <= 239)) {
        invalid();
    }
    const bool reserved = first == 0 || first == 10 || first >= 224 || (first == 100 && second >= 64 && second <= 127) ||
                          (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
                          (first == 198 && (second == 18 || second == 19));
    if (reserved) {
        notPublic();
    }
}

// The mask keeps the top three bits: 0x26 gives 0x20 and passes, 0xFD gives 0xE0 and is refused.
void checkIpv6(const in6_addr& address) {
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MULTICAST(&address)) {
        invalid();
    }
    // Only the global unicast block reaches the internet.
    if ((address.s6_addr[0] & 0xE0) != 0x20) {
        notPublic();
    }
}

}  // namespace

PublicIpValue PublicIpValue::available(QString address, WallTime readAt) {
    PublicIpValue value(PublicIpStatus::available);
    value.m_address = std::move(address);
    value.m_readAt = readAt;
    return value;
}

QString PublicIpValue::label() const {
    switch (m_status) {
    case PublicIpStatus::available:
        return m_address.value_or(QString());
    case PublicIpStatus::idle:
    case PublicIpStatus::loading:
        return QStringLiteral("Определяем…");
    case PublicIpStatus::unavailable:
        return QStringLiteral("Недоступен");
    case PublicIpStatus::inactive:
        return QStringLiteral("Отключён");
    }
    return {};
}

// The length counts before trimming, so padding can exceed it. The result keeps the caller's
// spelling: two forms of one IPv6 address compare as different.
QString validatedPublicIp(const QString& text) {
    if (text.size() > kMostTextLength) {
        invalid();
    }
    const QString trimmed = text.trimmed();
    // A zone only means something on this machine; a NUL would cut the text short of what it says.
    if (trimmed.contains(QLatin1Char('%')) || trimmed.contains(QChar(0))) {
        invalid();
    }
    const QByteArray latin = trimmed.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        checkIpv4(v4);
        return trimmed;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, latin.constData(), &v6) == 1) {
        checkIpv6(v6);
        return trimmed;
    }
    invalid();
}

}  // namespace quil
