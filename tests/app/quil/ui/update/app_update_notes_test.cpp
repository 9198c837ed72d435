/*
 * Two tables of cases for the functions that turn free-text release notes into a short summary and
 * a list of items. The first runs each text through both functions, the second looks only at how a
 * long summary is shortened.
 */
#include "app/quil/ui/update/app_update_notes.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Expected when the notes hold no visible text; the item list is then empty.
const QString kNoSummary = QStringLiteral("Доступна новая версия приложения.");

struct NotesCase {
    // Becomes part of the gtest name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    QString notes;
    QString summary;
    QStringList items;
};

class AppUpdateNotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(AppUpdateNotesTest, SummaryAndItems) {
    const NotesCase& row = GetParam();
    EXPECT_EQ(appUpdateSummary(row.notes), row.summary);
    EXPECT_EQ(appUpdateNoteItems(row.notes), row.items);
}

// A bullet followed by a space or tab opens an item; "-слитно" has no space and keeps its dash.
// The summary is the text before the first bullet, or the first two items if there is none. A
// plain line after a bullet is an item of its own. A single line splits at sentence ends, but "Что
// дальше?" stays joined to the lowercase word after it.
INSTANTIATE_TEST_SUITE_P(
    Notes, AppUpdateNotesTest,
    ::testing::Values(
        NotesCase{"IntroductionWithBullets",
                  QStringLiteral("Что нового:\n  Быстрее   подключение\n- Новый сервер\n• Исправлены ошибки\nи сбои"),
                  QStringLiteral("Что нового: Быстрее подключение"),
                  {QStringLiteral("Новый сервер"), QStringLiteral("Исправлены ошибки"), QStringLiteral("и сбои")}},
        NotesCase{"EveryBulletKind",
                  QStringLiteral("\r\n− минус\r\n\r\n–\tтире\n— длинное\n  - отступ\n-слитно"),
                  QStringLiteral("минус тире"),
                  {QStringLiteral("минус"), QStringLiteral("тире"), QStringLiteral("длинное"), QStringLiteral("отступ"),
                   QStringLiteral("-слитно")}},
        NotesCase{"BulletsOnly", QStringLiteral("- Первое\n- Второе\n- Третье"), QStringLiteral("Первое Второе"),
                  {QStringLiteral("Первое"), QStringLiteral("Второе"), QStringLiteral("Третье")}},
        NotesCase{"OneLineOfSentences",
                  QStringLiteral("Стало быстрее. Исправили сбои! Что дальше? версия 2.0. Ещё Apple-часы."),
                  QStringLiteral("Стало быстрее. Исправили сбои! Что дальше? версия 2.0. Ещё Apple-часы."),
                  {QStringLiteral("Стало быстрее."), QStringLiteral("Исправили сбои!"),
                   QStringLiteral("Что дальше? версия 2.0."), QStringLiteral("Ещё Apple-часы.")}},
        NotesCase{"SeveralPlainLinesAreNotSplit", QStringLiteral("Первая. Вторая.\nТретья."),
                  QStringLiteral("Первая. Вторая. Третья."),
                  {QStringLiteral("Первая. Вторая."), QStringLiteral("Третья.")}},
        NotesCase{"Empty", QString(), kNoSummary, {}},
        NotesCase{"Blank", QStringLiteral(" \n\t\r\n \u00A0"), kNoSummary, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
    const char* name;
    QString text;
    QString summary;
};

// The QString constructor takes the count first, the reverse of the order here.
QString repeated(QChar c, qsizetype n) {
    return QString(n, c);
}

class AppUpdateSummaryCutTest : public ::testing::TestWithParam<CutCase> {};

// In the last row two items are joined into 200 + 1 + 100 = 301 units, and the joining space at
// 200 is where the cut falls.
TEST_P(AppUpdateSummaryCutTest, LongIntroductions) {
    EXPECT_EQ(appUpdateSummary(GetParam().text), GetParam().summary);
}

// Lies outside the basic plane, so it takes two QChars and counts as 2 in the lengths below.
const QString kEmoji = QStringLiteral("\U0001F680");

// Positions count QChars. Up to 220 the text stays whole; a longer one is cut at the last space
// from 121 to 217, else at 217, and gets an ellipsis. A space at 120 is too early: 120 letters,
// the space and 96 more make 217.
INSTANTIATE_TEST_SUITE_P(
    Cuts, AppUpdateSummaryCutTest,
    ::testing::Values(
        CutCase{"TwoHundredTwentyStays", repeated('a', 220), repeated('a', 220)},
        CutCase{"NoSpaceCutsAt217", repeated('a', 221), repeated('a', 217) + QStringLiteral("…")},
        CutCase{"SpaceAt100CutsAt217", repeated('a', 100) + ' ' + repeated('b', 199),
                repeated('a', 100) + ' ' + repeated('b', 116) + QStringLiteral("…")},
        CutCase{"SpaceAt120CutsAt217", repeated('a', 120) + ' ' + repeated('b', 179),
                repeated('a', 120) + ' ' + repeated('b', 96) + QStringLiteral("…")},
        CutCase{"SpaceAt121CutsThere", repeated('a', 121) + ' ' + repeated('b', 178),
                repeated('a', 121) + QStringLiteral("…")},
        CutCase{"SpaceAt217CutsThere", repeated('a', 217) + ' ' + repeated('b', 10),
                repeated('a', 217) + QStringLiteral("…")},
        CutCase{"LastSpaceBefore217Counts", repeated('a', 150) + ' ' + repeated('b', 100) + ' ' + repeated('c', 10),
                repeated('a', 150) + QStringLiteral("…")},
        // The pair's halves sit at 216 and 217: the cut moves before the whole character.
        CutCase{"EmojiAcross217", repeated('x', 216) + kEmoji + repeated('y', 50), repeated('x', 216) + QStringLiteral("…")},
        CutCase{"EmojiBefore217Stays", repeated('x', 215) + kEmoji + repeated('y', 50),
                repeated('x', 215) + kEmoji + QStringLiteral("…")},
        CutCase{"BulletItemsAreCutToo", QStringLiteral("- ") + repeated('a', 200) + QStringLiteral("\n- ") + repeated('b', 100),
                repeated('a', 200) + QStringLiteral("…")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quil
