/*
 * Checks how a Base64 JSON document sets the order and visibility of the entries in a picker.
 * Small builders make a valid document, and the tests decode it against lists of catalog ids,
 * links and modes, then apply the result to a list of items. Owned entries refer to modes by
 * index, while external ones carry both a link index and an identity computed from the link. A
 * document that disagrees with those lists gives no presentation at all, not a partial one.
 */
#include "app/quil/data/picker_presentation.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const QStringList kModes = {QStringLiteral("m0"), QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")};
// The first two links differ only after the #, so they count as the same server and share the id
// x0 in kCatalogIds. The three lists are matched by position.
const QStringList kLinks = {QStringLiteral("trojan://a@h:1#One"), QStringLiteral("trojan://a@h:1#Same server"),
                            QStringLiteral("trojan://b@h:1?#Two")};
const QStringList kCatalogIds = {QStringLiteral("x0"), QStringLiteral("x0"), QStringLiteral("x2")};

Json owned(std::vector<std::tuple<const char*, int, bool>> entries) {
    Json out = Json::array();
    for (const auto& [id, index, visible] : entries) {
        // nlohmann reads a braced list of pairs that start with a string as an object, so this
        // adds one object with three keys.
        out.push_back({{"id", id}, {"profile_index", index}, {"visible", visible}});
    }
    return out;
}

Json standardOwned() {
    // The order of entries is the display order and the number is the position in kModes:
    // "dynamic" comes first and points at m1, "smart" second at m0.
    return owned({{"dynamic", 1, true}, {"smart", 0, true}, {"frankfurt-velmor", 2, false}, {"frankfurt-direct", 3, true}});
}

Json external(std::vector<std::pair<int, bool>> entries) {
    Json out = Json::array();
    for (const auto& [index, visible] : entries) {
        // The identity is computed from the link at that index, so the two agree by construction
        // and a test can vary the index or visibility alone. The index must lie within kLinks, and
        // the link must have an identity, since the optional is dereferenced unchecked.
        out.push_back({{"id", pickerExternalIdentity(kLinks[index])->toStdString()}, {"link_index", index}, {"visible", visible}});
    }
    return out;
}

QString encode(const Json& document) {
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing whatever text the document
    // holds.
    return QString::fromLatin1(QByteArray::fromStdString(document.dump()).toBase64());
}

Json document(Json ownedEntries, Json externalEntries) {
    return {{"version", 1}, {"revision", 0}, {"owned", std::move(ownedEntries)}, {"external", std::move(externalEntries)}};
}

TEST(PickerPresentationTest, DecodesAndOrdersVisibleItems) {
    const auto presentation =
        PickerPresentation::decode(encode(document(standardOwned(), external({{2, true}, {0, false}}))), kCatalogIds, kLinks, kModes);
    ASSERT_TRUE(presentation);
    // Hidden entries keep their place in the id lists: m2 is listed here although it is not
    // visible, and so is x0 below. Visibility is applied later, by visible().
    EXPECT_EQ(presentation->ownedIds(), (QStringList{QStringLiteral("m1"), QStringLiteral("m0"), QStringLiteral("m2"), QStringLiteral("m3")}));
    EXPECT_EQ(presentation->externalIds(), (QStringList{QStringLiteral("x2"), QStringLiteral("x0")}));

    struct Item {
        QString id;
        bool owned;
    };
    const std::vector<Item> items = {{QStringLiteral("m0"), true}, {QStringLiteral("x0"), false}, {QStringLiteral("m2"), true},
                                     {QStringLiteral("m1"), true}, {QStringLiteral("imported"), false}, {QStringLiteral("x2"), false},
                                     {QStringLiteral("m3"), true}};
    // The input order is ignored for known items. Owned ones come first as m1, m0, m3, with m2
    // hidden; then x2, with x0 hidden; "imported" is not in the document, so it is kept and goes
    // last.
    const auto visible = presentation->visible<Item>(items, [](const Item& i) { return i.id; }, [](const Item& i) { return i.owned; });
    QStringList ids;
    for (const auto& item : visible) {
        ids << item.id;
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("m1"), QStringLiteral("m0"), QStringLiteral("m3"), QStringLiteral("x2"),
                                QStringLiteral("imported")}));
}

TEST(PickerPresentationTest, AnyMismatchGivesNoPresentation) {
    Json fourthKey = standardOwned();
    fourthKey[0]["extra"] = 1;
    Json versionDouble = document(standardOwned(), external({{2, true}, {0, true}}));
    // The value is dumped as 1.0 and parsed back as a floating-point number, so a comparison by
    // value alone would accept it as 1.
    versionDouble["version"] = 1.0;
    // A row departs from a valid input in one respect, so its refusal has one cause. For equal
    // links the identity still matches, and what is wrong is index 1 where the first of the two,
    // 0, is expected.
    const struct {
        const char* name;
        Json doc;
        QStringList modes;
    } cases[] = {
        {"three owned", document(owned({{"smart", 0, true}, {"dynamic", 1, true}, {"frankfurt-velmor", 2, true}}), external({{2, true}, {0, true}})), kModes},
        {"five modes", document(standardOwned(), external({{2, true}, {0, true}})), kModes + QStringList{QStringLiteral("m4")}},
        {"unknown owned id", document(owned({{"frankfurt", 0, true}, {"smart", 1, true}, {"dynamic", 2, true}, {"frankfurt-direct", 3, true}}), external({{2, true}, {0, true}})), kModes},
        {"same profile index", document(owned({{"smart", 0, true}, {"dynamic", 0, true}, {"frankfurt-velmor", 2, true}, {"frankfurt-direct", 3, true}}), external({{2, true}, {0, true}})), kModes},
        {"fourth key", document(fourthKey, external({{2, true}, {0, true}})), kModes},
        {"points at the second of two equal links", document(standardOwned(), external({{2, true}, {1, true}})), kModes},
        {"version 1.0", versionDouble, kModes},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(PickerPresentation::decode(encode(c.doc), kCatalogIds, kLinks, c.modes)) << c.name;
    }
}

TEST(PickerPresentationTest, IdentityIgnoresSchemeCaseTrailingQuestionMarkAndFragment) {
    // Both reduce to the same link once the scheme's case, the bare question mark and the
    // fragments x and y are set aside.
    EXPECT_EQ(pickerExternalIdentity(QStringLiteral("TROJAN://b@h:1?#x")), pickerExternalIdentity(QStringLiteral("trojan://b@h:1#y")));
    EXPECT_FALSE(pickerExternalIdentity(QStringLiteral(":nothing")));
    // The identity has a length of 46 even for a link of three characters, so it is not the link
    // itself.
    EXPECT_EQ(pickerExternalIdentity(QStringLiteral("a:b"))->size(), 14 + 32);
}

}  // namespace
}  // namespace quil
