/*
 * Checks which modes the native server picker offers, under which names and in which order. Each
 * table row describes its modes briefly; the parameterised test builds full VpnMode objects from
 * them, passes them through NativeServerPicker::choices() and compares the ids and names that come
 * back. A separate test looks at the fields the table leaves out, on the renamed automatic entry.
 */
#include "app/quil/ui/home/native_server_picker.h"

#include <gtest/gtest.h>

#include <vector>

namespace quil {
namespace {

// Dynamic and Smart are each known by two ids, the constant here and a short word such as
// "dynamic". The rows use both forms, as the picker has to recognise either.
const QString kSmartHex = QuilLogicalModes::smartId;
const QString kDynamicHex = QuilLogicalModes::dynamicId;

// Holds just the properties that the picker's rules depend on. The defaults describe an ordinary
// owned mode, so a row spells out only what differs.
struct ModeSpec {
    QString id;
    QString name;
    bool technical = false;
    VpnModeOrigin origin = VpnModeOrigin::owned;
};

struct Listed {
    QString id;
    QString name;
    friend bool operator==(const Listed&, const Listed&) = default;
};

// Without this a failed comparison would print the raw bytes of the two strings instead of the id
// and the name.
void PrintTo(const Listed& listed, std::ostream* out) {
    *out << listed.id.toStdString() << " \"" << listed.name.toStdString() << "\"";
}

struct ChoicesCase {
    const char* name;
    std::vector<ModeSpec> modes;
    bool showTechnical;
    std::vector<Listed> expected;
};

void PrintTo(const ChoicesCase& row, std::ostream* out) {
    *out << row.name;
}

class NativeServerPickerChoices : public ::testing::TestWithParam<ChoicesCase> {};

TEST_P(NativeServerPickerChoices, ListsTheModesAServerPickerOffers) {
    const ChoicesCase& row = GetParam();
    std::vector<VpnMode> modes;
    for (const ModeSpec& spec : row.modes) {
        // The fields that no row sets are filled from the id or with fixed values, so that every
        // mode is complete and the rows differ only in what they test.
        modes.emplace_back(spec.id, spec.name, QStringLiteral("vless://%1@example.org:443").arg(spec.id),
                           spec.technical, QStringLiteral("about ") + spec.id,
                           std::vector<VpnTransportAlternative>{{QStringLiteral("ss2022"), QStringLiteral("ss://x")}},
                           spec.origin, std::vector<VpnMode>{}, QStringLiteral("ss2022"));
    }
    std::vector<Listed> listed;
    for (const VpnMode& mode : NativeServerPicker::choices(modes, row.showTechnical)) {
        listed.push_back({mode.id(), mode.name()});
    }
    // Comparing whole vectors checks the order and the absence of extra entries along with the
    // names.
    EXPECT_EQ(listed, row.expected);
}

// Berlin and Paris are plain owned modes, Direct is a technical one, Oslo and Riga are external.
const ModeSpec kBerlin{QStringLiteral("berlin"), QStringLiteral("Berlin")};
const ModeSpec kParis{QStringLiteral("paris"), QStringLiteral("Paris")};
const ModeSpec kDirect{QStringLiteral("direct"), QStringLiteral("Direct"), true};
const ModeSpec kOslo{QStringLiteral("oslo"), QStringLiteral("Oslo"), false, VpnModeOrigin::external};
const ModeSpec kRiga{QStringLiteral("riga"), QStringLiteral("Riga"), false, VpnModeOrigin::external};

// For the ordering row, Oslo, Berlin, Riga, Dynamic, Paris comes out as Dynamic, Berlin, Paris,
// Oslo, Riga: the automatic choice goes to the front, then the owned modes, then the external
// ones, and neither group is sorted by name. A Dynamic mode that is filtered out as technical
// leaves no automatic entry behind, as the first row shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeServerPickerChoices,
    ::testing::Values(
        ChoicesCase{"a technical Dynamic mode while technical modes are hidden",
                    {{kDynamicHex, QStringLiteral("Dynamic"), true}, kBerlin, kDirect, kParis},
                    false,
                    {{QStringLiteral("berlin"), QStringLiteral("Berlin")}, {QStringLiteral("paris"), QStringLiteral("Paris")}}},
        ChoicesCase{"two Dynamic ids: the later one is listed first as the automatic choice",
                    {{QStringLiteral("dynamic"), QStringLiteral("Dynamic A")}, kBerlin,
                     {kDynamicHex, QStringLiteral("Dynamic B")}},
                    false,
                    {{kDynamicHex, QStringLiteral("Автоматически")}, {QStringLiteral("berlin"), QStringLiteral("Berlin")}}},
        ChoicesCase{"Smart by either id never, technical modes while shown",
                    {{kSmartHex, QStringLiteral("Smart")}, {QStringLiteral("smart"), QStringLiteral("Smart short")},
                     kDirect, kBerlin},
                    true,
                    {{QStringLiteral("direct"), QStringLiteral("Direct")}, {QStringLiteral("berlin"), QStringLiteral("Berlin")}}},
        ChoicesCase{"owned before external, each group in its order",
                    {kOslo, kBerlin, kRiga, {QStringLiteral("dynamic"), QStringLiteral("Dynamic")}, kParis},
                    false,
                    {{QStringLiteral("dynamic"), QStringLiteral("Автоматически")},
                     {QStringLiteral("berlin"), QStringLiteral("Berlin")},
                     {QStringLiteral("paris"), QStringLiteral("Paris")},
                     {QStringLiteral("oslo"), QStringLiteral("Oslo")},
                     {QStringLiteral("riga"), QStringLiteral("Riga")}}},
        ChoicesCase{"an external mode with a Dynamic id is still the automatic choice",
                    {kBerlin, {QStringLiteral("dynamic"), QStringLiteral("Ext"), false, VpnModeOrigin::external}},
                    false,
                    {{QStringLiteral("dynamic"), QStringLiteral("Автоматически")}, {QStringLiteral("berlin"), QStringLiteral("Berlin")}}},
        ChoicesCase{"an empty input", {}, true, {}}));

TEST(NativeServerPickerTest, TheAutomaticEntryKeepsEveryOtherFieldOfTheDynamicMode) {
    const VpnMode candidate(QStringLiteral("berlin"), QStringLiteral("Berlin"), QStringLiteral("vless://b@h:1"), false);
    const VpnMode dynamic(kDynamicHex, QStringLiteral("Dynamic"), QStringLiteral("vless://d@h:1"), true,
                          QStringLiteral("Picks a server"),
                          {{QStringLiteral("hysteria2"), QStringLiteral("hysteria2://d@h:2")}}, VpnModeOrigin::owned,
                          {candidate}, QStringLiteral("hysteria2"));
    // The mode is technical, so technical modes have to be shown here; with false the list would
    // be empty, as in the table's first row.
    const auto choices = NativeServerPicker::choices({dynamic}, true);
    ASSERT_EQ(choices.size(), 1u);
    const VpnMode& automatic = choices.front();
    EXPECT_EQ(automatic.name(), QStringLiteral("Автоматически"));
    EXPECT_EQ(automatic.id(), dynamic.id());
    EXPECT_EQ(automatic.uri(), dynamic.uri());
    EXPECT_TRUE(automatic.technical());
    EXPECT_EQ(automatic.storedDescription(), dynamic.storedDescription());
    // The size is asserted before front() is called, which is undefined on an empty vector.
    ASSERT_EQ(automatic.transports().size(), 1u);
    EXPECT_EQ(automatic.transports().front().uri, QStringLiteral("hysteria2://d@h:2"));
    EXPECT_EQ(automatic.origin(), VpnModeOrigin::owned);
    ASSERT_EQ(automatic.automaticCandidates().size(), 1u);
    EXPECT_EQ(automatic.automaticCandidates().front().id(), QStringLiteral("berlin"));
    EXPECT_EQ(automatic.transport(), QStringLiteral("hysteria2"));
}

}  // namespace
}  // namespace quil
