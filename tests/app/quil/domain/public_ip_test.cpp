/*
 * Feeds addresses to validatedPublicIp and checks both what passes and which of two messages a
 * refusal carries, then checks the text PublicIpValue shows for each status. The address cases sit
 * in one table, and a single loop sends each row down either the accepting or the throwing path.
 * Neither test needs a network or a fixture.
 */
#include "app/quil/domain/public_ip.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

struct AddressCase {
    // Passed on untrimmed, so the spaces and the line feed in some rows are part of the case.
    QString text;
    // The trimmed address when accepted, else the failure's message.
    QString outcome;
    // Decides what outcome is compared with: the return value when true, the exception's message
    // when false.
    bool accepted;
};

TEST(PublicIpTest, OnlyPublicUnicastAddressesAreAccepted) {
    const QString invalid = QStringLiteral("Invalid public IP");
    const QString nonPublic = QStringLiteral("Non-public IP");
    const std::vector<AddressCase> cases = {
        {QStringLiteral(" 203.0.113.7 "), QStringLiteral("203.0.113.7"), true},
        {QStringLiteral("203.0.113.7\n"), QStringLiteral("203.0.113.7"), true},
        {QStringLiteral("100.128.0.1"), QStringLiteral("100.128.0.1"), true},
        {QStringLiteral("100.63.255.255"), QStringLiteral("100.63.255.255"), true},
        {QStringLiteral("172.32.0.1"), QStringLiteral("172.32.0.1"), true},
        {QStringLiteral("198.20.0.1"), QStringLiteral("198.20.0.1"), true},
        {QStringLiteral("2001:db8::1"), QStringLiteral("2001:db8::1"), true},
        {QStringLiteral("3fff::1"), QStringLiteral("3fff::1"), true},
        {QStringLiteral("100.64.1.1"), nonPublic, false},
        {QStringLiteral("100.127.0.1"), nonPublic, false},
        {QStringLiteral("198.19.0.1"), nonPublic, false},
        {QStringLiteral("198.18.0.1"), nonPublic, false},
        {QStringLiteral("172.31.255.255"), nonPublic, false},
        {QStringLiteral("172.16.0.1"), nonPublic, false},
        {QStringLiteral("10.1.2.3"), nonPublic, false},
        {QStringLiteral("192.168.1.1"), nonPublic, false},
        {QStringLiteral("0.1.2.3"), nonPublic, false},
        {QStringLiteral("240.0.0.1"), nonPublic, false},
        {QStringLiteral("255.255.255.255"), nonPublic, false},
        {QStringLiteral("fc00::1"), nonPublic, false},
        {QStringLiteral("::ffff:203.0.113.7"), nonPublic, false},
        {QStringLiteral("4000::1"), nonPublic, false},
        {QStringLiteral("127.0.0.1"), invalid, false},
        {QStringLiteral("127.8.8.8"), invalid, false},
        {QStringLiteral("169.254.1.1"), invalid, false},
        {QStringLiteral("224.0.0.1"), invalid, false},
        {QStringLiteral("239.255.255.250"), invalid, false},
        {QStringLiteral("fe80::1"), invalid, false},
        {QStringLiteral("::1"), invalid, false},
        {QStringLiteral("ff02::1"), invalid, false},
        {QStringLiteral("2001:db8::1%eth0"), invalid, false},
        {QStringLiteral("fe80::1%1"), invalid, false},
        {QStringLiteral("203.0.113.7 extra"), invalid, false},
        {QStringLiteral("203.0.113.07"), invalid, false},
        {QStringLiteral("203.0.113"), invalid, false},
        {QStringLiteral("<html>203.0.113.7</html>"), invalid, false},
        {QString(), invalid, false},
        {QStringLiteral("203.0.113.7") + QChar(0) + QStringLiteral("x"), invalid, false},
        // 65 characters, even though the address inside them is fine.
        {QString(54, QLatin1Char(' ')) + QStringLiteral("203.0.113.7"), invalid, false},
        {QString(53, QLatin1Char(' ')) + QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.7"), true},
    };
    for (const AddressCase& item : cases) {
        SCOPED_TRACE(item.text.toStdString());
        if (item.accepted) {
            EXPECT_EQ(validatedPublicIp(item.text), item.outcome);
            continue;
        }
        // Just FormatException is caught, so an exception of an unrelated type fails the test
        // instead of passing as a refusal.
        try {
            validatedPublicIp(item.text);
            // Reached when nothing was thrown; without it an address accepted by mistake would go
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), item.outcome);
        }
    }
}

TEST(PublicIpTest, TheLabelNamesEachStatus) {
    // A fixed instant, so that readAt() can be compared exactly with what available() was given.
    const WallTime readAt(std::chrono::seconds(1'800'000'000));
    EXPECT_EQ(PublicIpValue::available(QStringLiteral("203.0.113.7"), readAt).label(), QStringLiteral("203.0.113.7"));
    // Idle and loading share one text: the label doesn't tell a lookup not yet begun from one
    // under way.
    EXPECT_EQ(PublicIpValue(PublicIpStatus::idle).label(), QStringLiteral("Определяем…"));
    EXPECT_EQ(PublicIpValue(PublicIpStatus::loading).label(), QStringLiteral("Определяем…"));
    EXPECT_EQ(PublicIpValue(PublicIpStatus::unavailable).label(), QStringLiteral("Недоступен"));
    EXPECT_EQ(PublicIpValue(PublicIpStatus::inactive).label(), QStringLiteral("Отключён"));
    // A value built from a status alone carries neither an address nor a time.
    EXPECT_FALSE(PublicIpValue(PublicIpStatus::unavailable).address());
    EXPECT_FALSE(PublicIpValue(PublicIpStatus::unavailable).readAt());
    EXPECT_EQ(PublicIpValue::available(QStringLiteral("203.0.113.7"), readAt).readAt(), readAt);
}

}  // namespace
}  // namespace quil
