/*
 * Checks the fixed table of manual transports and the filter that picks from it what the wheel
 * offers. The filter takes the connectable and the available ids and returns copies of table
 * entries, in the table's order, with their availability set. Results are flattened to strings
 * before comparing, so order and availability are checked in one go.
 */
#include "app/quil/ui/home/transport_wheel_choice.h"

#include "app/quil/domain/vpn_mode.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The suffix puts availability into the id: an unavailable ss2022 becomes "ss2022 (unavailable)",
// so a wrong flag fails a comparison just as a wrong order does.
QStringList idsOf(const std::vector<TransportWheelChoice>& choices) {
    QStringList ids;
    for (const auto& choice : choices) {
        ids << choice.id + (choice.available ? QString() : QStringLiteral(" (unavailable)"));
    }
    return ids;
}

TEST(TransportWheelChoiceTest, TheTableOfTheFiveManualTransports) {
    const std::vector<TransportWheelChoice> expected{
        {QStringLiteral("vless-ws"), QStringLiteral("VLESS WS"), true, QStringLiteral("Основной")},
        {QStringLiteral("ss2022"), QStringLiteral("SS2022"), true, std::nullopt},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2"), true, std::nullopt},
        {QStringLiteral("vless-xhttp"), QStringLiteral("VLESS XHTTP"), true, std::nullopt},
        {QStringLiteral("amneziawg"), QStringLiteral("AmneziaWG"), true, std::nullopt},
    };
    EXPECT_EQ(transportWheelChoices(), expected);
    // The mode model knows exactly these transports.
    EXPECT_EQ(idsOf(transportWheelChoices()), kManualTransportIds);
}

// Connectable ids decide which entries appear, available ids decide their flag: ss2022 that is
// connectable but not available stays in the list as unavailable. Ids the table lacks are dropped,
// and with nothing connectable the list is empty even if something is available.
TEST(TransportWheelChoiceTest, OffersTheConnectableOnesInTheTablesOrder) {
    struct Row {
        QStringList connectable;
        QStringList available;
        QStringList expected;
    };
    const Row rows[] = {
        {{QStringLiteral("hysteria2"), QStringLiteral("vless-ws"), QStringLiteral("ss2022")},
         {QStringLiteral("ss2022"), QStringLiteral("vless-ws"), QStringLiteral("hysteria2")},
         {QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")}},
        {{QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")},
         {QStringLiteral("vless-ws")},
         {QStringLiteral("vless-ws"), QStringLiteral("ss2022 (unavailable)"), QStringLiteral("hysteria2 (unavailable)")}},
        {{QStringLiteral("amneziawg"), QStringLiteral("unknown")}, {QStringLiteral("amneziawg")},
         {QStringLiteral("amneziawg")}},
        {{}, {QStringLiteral("vless-ws")}, {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(idsOf(offeredTransportChoices(row.connectable, row.available)), row.expected)
            << row.connectable.join(QLatin1Char(',')).toStdString();
    }
    // The copies keep label and badge.
    const auto offered = offeredTransportChoices({QStringLiteral("vless-ws")}, {});
    // front() on an empty vector is undefined, so a wrong size has to end the test here.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered.front(), transportWheelChoices().front().withAvailable(false));
    EXPECT_EQ(offered.front().badge, QStringLiteral("Основной"));
}

}  // namespace
}  // namespace quil
