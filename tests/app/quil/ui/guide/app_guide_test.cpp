/*
 * Tests the in-app guide from its texts down to its picture viewer. The chapter tests call
 * AppGuide::chaptersFor directly and compare what the layout and platform flags select. The page
 * tests push a real AppGuide onto a navigator in a shown window, then click card headers and
 * screenshots as a user would. The remaining tests exercise GuideShot and ZoomPanView alone, with
 * picture and view sizes chosen so that the expected rectangles can be worked out by hand.
 */
#include "app/quil/ui/guide/app_guide.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/ui/guide/guide_card.h"
#include "app/quil/ui/guide/guide_shot.h"
#include "app/quil/ui/guide/guide_shot_viewer.h"
#include "app/quil/ui/guide/zoom_pan_view.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil {
namespace {

// Delivers the event synchronously, so the widget has handled it by the time this returns. A
// release reports no held buttons, because in Qt the button being released is no longer part of
// that set.
void mouse(QWidget& widget, QEvent::Type type, QPoint at, Qt::MouseButtons held = Qt::LeftButton) {
    QMouseEvent event(type, QPointF(at), widget.mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : held, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

// Paragraphs are separated by one empty line, so a body with two separators gives three entries.
// An empty body still gives one entry, an empty string.
QStringList paragraphsOf(const GuideChapter& chapter) {
    return chapter.body.split(QStringLiteral("\n\n"));
}

const QString kAndroidSettings = QStringLiteral(
    "На Android пункт «Работа в фоне» показывает ограничения батареи. Нажмите его, чтобы разрешить работу без "
    "ограничений в системных настройках. Приложение не меняет разрешение без вашего действия.");
// The leading space is deliberate: this is matched as the end of a longer paragraph, so it also
// checks the gap after the preceding sentence.
const QString kAndroidInstall = QStringLiteral(
    " Android может запросить разрешение на установку из Quilmar. Если ваша версия больше не поддерживается, экран "
    "обновления блокирует работу приложения до установки новой версии.");

struct ChaptersCase {
    const char* name;
    bool desktop;
    bool isIOS;
    // Also tells whether the Android paragraph is expected: 3 means it comes last, 2 means it must
    // not be last.
    int settingsParagraphs;
    // Chapter number (from 1) → image.
    std::map<int, QString> images;
    QString eleventhTitle;
    QString eleventhStart;
    QString twelfthSecondEnd;
};

class ChaptersForTest : public ::testing::TestWithParam<ChaptersCase> {};

TEST_P(ChaptersForTest, LayoutAndPlatformPickTheTexts) {
    const ChaptersCase& c = GetParam();
    const auto chapters = AppGuide::chaptersFor(c.desktop, c.isIOS);
    // Fatal on a mismatch, because the checks below index up to chapters[11].
    ASSERT_EQ(chapters.size(), 12u);
    const QStringList titles = [&] {
        QStringList list;
        for (const auto& chapter : chapters) {
            list << chapter.title;
        }
        return list;
    }();
    EXPECT_EQ(titles.mid(0, 10),
              (QStringList{"Подключение и таймер", "Быстрые кнопки", "Настройки", "Режимы и серверы",
                           "Протоколы подключения", "Полоски качества связи", "Обновление списка",
                           "Измерение скорости", "Сообщить о проблеме", "Ошибки"}));
    EXPECT_EQ(titles[10], c.eleventhTitle);
    EXPECT_EQ(titles[11], QStringLiteral("Новые версии и помощь"));

    // Chapters count from 1 here and from 0 in the vector, so the map's entry 8 is compared with
    // chapters[7], the speed chapter.
    for (int number = 1; number <= 12; ++number) {
        const auto found = c.images.find(number);
        EXPECT_EQ(chapters[number - 1].image,
                  found == c.images.end() ? std::nullopt : std::optional<QString>(found->second))
            << "chapter " << number;
    }
    const QStringList settings = paragraphsOf(chapters[2]);
    EXPECT_EQ(settings.size(), c.settingsParagraphs);
    // Comparing two booleans checks both directions: with 3 paragraphs the last one must be the
    // Android text, and with 2 it must be something else.
    EXPECT_EQ(settings.last() == kAndroidSettings, c.settingsParagraphs == 3) << "the Android paragraph comes last";
    EXPECT_EQ(paragraphsOf(chapters[3]).size(), 3);
    EXPECT_TRUE(chapters[10].body.startsWith(c.eleventhStart)) << chapters[10].body.toStdString();
    const QStringList twelfth = paragraphsOf(chapters[11]);
    ASSERT_EQ(twelfth.size(), 3);
    EXPECT_TRUE(twelfth[1].startsWith(QStringLiteral("Страница обновления содержит краткое описание. В «Подробнее» "
                                                     "раскрывается полный список изменений. ")));
    EXPECT_TRUE(twelfth[1].endsWith(c.twelfthSecondEnd)) << twelfth[1].toStdString();
    for (const auto& chapter : chapters) {
        EXPECT_FALSE(chapter.body.contains(QStringLiteral("\n\n\n"))) << "one empty line between paragraphs";
        EXPECT_FALSE(chapter.body.startsWith(QLatin1Char('\n')) || chapter.body.endsWith(QLatin1Char('\n')));
    }
}

// The two flags act separately. The layout alone decides the eleventh title and the images, while
// iOS alone decides between the update texts on touch. The extra settings paragraph needs both a
// touch layout and a platform other than iOS, which is why plain desktop expects 2. The desktopIOS
// row mixes the flags: desktop menu text together with the iOS update text. The last argument
// turns each row's name into the test suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChaptersForTest,
    ::testing::Values(
        ChaptersCase{"desktop", true, false, 2, {}, QStringLiteral("Меню в строке меню"),
                     QStringLiteral("Значок Quilmar в строке меню позволяет"),
                     QStringLiteral("Установка может прервать VPN; после неё проверьте подключение.")},
        ChaptersCase{"touchElsewhere", false, false, 3, {{8, QStringLiteral("connection")}, {9, QStringLiteral("report")}},
                     QStringLiteral("Кнопки вне приложения"),
                     QStringLiteral("Добавьте Quilmar в панель быстрых настроек."), kAndroidInstall},
        ChaptersCase{"touchIOS", false, true, 2, {{8, QStringLiteral("connection")}, {9, QStringLiteral("report")}},
                     QStringLiteral("Кнопки вне приложения"),
                     QStringLiteral("Добавьте Quilmar в Пункт управления или на экран блокировки."),
                     QStringLiteral("Обязательное обновление с блокировкой приложения здесь не используется.")},
        ChaptersCase{"desktopIOS", true, true, 2, {}, QStringLiteral("Меню в строке меню"),
                     QStringLiteral("Значок Quilmar в строке меню позволяет"),
                     QStringLiteral("Обязательное обновление с блокировкой приложения здесь не используется.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaptersForTextTest, PiecesFollowTheLayout) {
    const auto desktop = AppGuide::chaptersFor(true, false);
    const auto touch = AppGuide::chaptersFor(false, false);
    struct Piece {
        int chapter;
        QString desktop;
        QString touch;
    };
    // Each row gives a chapter number from 1 and the wording for each layout. Several fragments
    // run across a joint between layout-specific and shared text, so a missing space or a wrong
    // join fails as well.
    const std::vector<Piece> pieces{
        {2, "В правом столбце находятся кнопки с иконками", "Под таймером находятся три кнопки"},
        {3, "Нажмите «Настройки» вверху правого столбца.", "На главном экране 4 раза подряд нажмите на таймер"},
        {4, "Серверы выбираются в правом столбце. «Автоматически» возвращает Dynamic",
         "Удерживайте большую кнопку питания, чтобы открыть список серверов. «Автоматически» возвращает Dynamic"},
        {5, "в правом столбце. Выбор доступен только для Smart", "и отпустите. Выбор доступен только для Smart"},
        {6, "Можно сразу открыть меню транспорта в правом столбце: значки появляются",
         "Можно сразу открыть меню таймера: значки появляются"},
    };
    for (const Piece& piece : pieces) {
        const QString& desktopBody = desktop[piece.chapter - 1].body;
        const QString& touchBody = touch[piece.chapter - 1].body;
        EXPECT_TRUE(desktopBody.contains(piece.desktop)) << piece.chapter;
        // The absence checks matter as much as the presence checks: a body that contained both
        // wordings would pass the latter alone.
        EXPECT_FALSE(desktopBody.contains(piece.touch)) << piece.chapter;
        EXPECT_TRUE(touchBody.contains(piece.touch)) << piece.chapter;
        EXPECT_FALSE(touchBody.contains(piece.desktop)) << piece.chapter;
    }
}

// The guide on a shown window's navigator, as the home pushes it.
class AppGuideTest : public ::testing::Test {
public:
    // Adding the navigator to the layout makes the window its parent and owner. The margins are
    // zero so that the page reaches the window's edge, where the Screens test samples a pixel. The
    // window is really shown because isVisible() is false for a widget with a hidden ancestor.
    AppGuideTest() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        navigator->setHome(new QLabel(QStringLiteral("home")));
        window.resize(480, 760);
        window.show();
    }

    // Each call builds a new page and points guide at it, so widgets fetched from an earlier page
    // must not be used afterwards. Events are processed before returning so that pending layout
    // work does not leak into the checks.
    AppGuide* open(bool desktop = true, std::vector<VpnMode> modes = {}) {
        guide = new AppGuide(desktop, std::move(modes));
        navigator->push(guide, {QString::fromLatin1(AppGuide::kRouteName)});
        QCoreApplication::processEvents();
        return guide;
    }
    // Goes through the header's click, so the page's own wiring is exercised. The title must name
    // an existing chapter, since the card is dereferenced unchecked.
    void toggle(const QString& title) const { guide->card(title)->header()->click(); }
    // Member order matters: the theme and the clock are built before the window and destroyed
    // after it, so both are still there while the window deletes the navigator and its pages.
    const QuilThemeInstallation theme;
    test::FakeClock clock;
    QWidget window;
    RootNavigator* navigator = new RootNavigator(nullptr, &clock);
    AppGuide* guide = nullptr;
};

TEST_F(AppGuideTest, ChaptersStartCollapsedAndOpenOnATap) {
    open();
    ASSERT_EQ(guide->chapters().size(), 12u);
    for (const GuideChapter& chapter : guide->chapters()) {
        GuideCard* card = guide->card(chapter.title);
        ASSERT_NE(card, nullptr) << chapter.title.toStdString();
        EXPECT_FALSE(card->expanded());
        // Asking about visibility relative to the card shows that the content itself is hidden,
        // rather than merely sitting under some hidden ancestor.
        EXPECT_FALSE(card->content()->isVisibleTo(card));
    }
    EXPECT_EQ(guide->findChild<QLabel*>(QStringLiteral("guide-heading"))->text(), QStringLiteral("Quilmar — под рукой"));

    toggle(QStringLiteral("Ошибки"));
    GuideCard* errors = guide->card(QStringLiteral("Ошибки"));
    EXPECT_TRUE(errors->content()->isVisible());
    EXPECT_TRUE(guide->isExpanded(QStringLiteral("Ошибки")));
    const auto bodies = errors->content()->findChildren<QLabel*>();
    ASSERT_EQ(bodies.size(), 1);
    // The body is read from the accessible name, which carries the chapter's plain text. Index 9
    // is the tenth chapter, the one just opened.
    EXPECT_EQ(bodies[0]->accessibleName(), guide->chapters()[9].body);
    toggle(QStringLiteral("Ошибки"));
    EXPECT_FALSE(errors->content()->isVisible());
    EXPECT_FALSE(guide->isExpanded(QStringLiteral("Ошибки")));
}

TEST_F(AppGuideTest, AnExpandedChapterStaysSoWhileScrollingAndANewPageStartsCollapsed) {
    open();
    toggle(QStringLiteral("Настройки"));
    toggle(QStringLiteral("Новые версии и помощь"));
    QScrollBar* bar = guide->scrollArea()->verticalScrollBar();
    // Without a scroll range the moves below would do nothing and the test would prove nothing.
    ASSERT_GT(bar->maximum(), 0) << "the page scrolls";
    // Going to the end and back, with events processed at each stop, gives the page a chance to
    // drop or rebuild cards that leave the view.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    bar->setValue(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(guide->card(QStringLiteral("Настройки"))->expanded());
    EXPECT_TRUE(guide->card(QStringLiteral("Настройки"))->content()->isVisible());
    EXPECT_TRUE(guide->isExpanded(QStringLiteral("Новые версии и помощь")));

    // Expansion belongs to the page object: the same chapters opened on a second page must not
    // inherit it.
    navigator->pop();
    open();
    for (const GuideChapter& chapter : guide->chapters()) {
        EXPECT_FALSE(guide->card(chapter.title)->expanded()) << chapter.title.toStdString();
    }
}

TEST_F(AppGuideTest, TheModesChapterListsTheGivenModesWithTheirDescriptions) {
    struct Case {
        const char* name;
        std::vector<VpnMode> modes;
        QStringList blocks;
    };
    // The first mode's description contains markup that must survive as literal characters. The
    // second mode has no description, so a general sentence is expected in its place. With no
    // modes, the block widget still exists but holds no labels.
    const std::vector<Case> cases{
        {"none", {}, {}},
        {"two",
         {VpnMode(QStringLiteral("smart"), QStringLiteral("Smart"), QStringLiteral("vless://a"), false,
                  QStringLiteral("Выборочная маршрутизация <b>по правилам</b>.")),
          VpnMode(QStringLiteral("t1"), QStringLiteral("Резерв"), QStringLiteral("vless://b"), true)},
         {"Smart", "Выборочная маршрутизация <b>по правилам</b>.", "Резерв", "Технический режим подключения."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(true, c.modes);
        toggle(AppGuide::kModesChapter);
        QWidget* content = guide->card(AppGuide::kModesChapter)->content();
        const auto* blocks = content->findChild<QWidget*>(QStringLiteral("guide-modes"));
        ASSERT_NE(blocks, nullptr);
        QStringList shown;
        for (const QLabel* label : blocks->findChildren<QLabel*>()) {
            // Names are plain-text labels and can be compared directly. Descriptions use another
            // text format, so their original wording is taken from the accessible name.
            if (label->textFormat() == Qt::PlainText) {
                shown << label->text();
                continue;
            }
            // A description is text, never markup.
            EXPECT_FALSE(label->text().contains(QStringLiteral("<b>")));
            shown << label->accessibleName();
        }
        EXPECT_EQ(shown, c.blocks);
        // Only direct children are wanted: a recursive search would also return the labels inside
        // guide-modes and break the count.
        const auto bodies = content->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(bodies.size(), 1);
        EXPECT_EQ(bodies[0]->accessibleName().split(QStringLiteral("\n\n")).size(), 3);
        navigator->pop();
    }
}

TEST_F(AppGuideTest, DesktopChaptersHaveNoScreenshotsAndTouchOnesOpenTheViewer) {
    open(true);
    EXPECT_TRUE(guide->findChildren<GuideShot*>().isEmpty());
    navigator->pop();

    open(false);
    // Both shots are found while their cards are still collapsed, because findChildren walks the
    // object tree regardless of visibility.
    const auto shots = guide->findChildren<GuideShot*>();
    ASSERT_EQ(shots.size(), 2);
    EXPECT_EQ(shots[0]->accessibleName(), QStringLiteral("Увеличить снимок: Измерение скорости"));
    EXPECT_EQ(shots[1]->accessibleName(), QStringLiteral("Увеличить снимок: Сообщить о проблеме"));
    toggle(QStringLiteral("Сообщить о проблеме"));
    EXPECT_TRUE(shots[1]->isVisible());
    EXPECT_EQ(shots[1]->height(), GuideShot::kHeight);
    shots[1]->click();
    ASSERT_EQ(navigator->routeNames().last(), QString::fromLatin1(GuideShotViewer::kRouteName));
    auto* viewer = qobject_cast<GuideShotViewer*>(navigator->topPage());
    ASSERT_NE(viewer, nullptr);
    EXPECT_NE(viewer->findChild<QLabel*>(QStringLiteral("title")), nullptr);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Сообщить о проблеме"));
    viewer->findChild<QToolButton*>(QStringLiteral("guide-shot-close"))->click();
    // Closing the viewer must reveal the same guide object, not a rebuilt one, which is what keeps
    // the chapter expanded.
    EXPECT_EQ(navigator->topPage(), guide);
    EXPECT_TRUE(guide->isExpanded(QStringLiteral("Сообщить о проблеме")));
}

TEST(GuideShotTest, AMissingPictureShowsItsFallbackAndStaysUsable) {
    const QuilThemeInstallation theme;
    GuideShot missing(AppGuide::shotPath(QStringLiteral("no-such-picture")), QStringLiteral("Глава"),
                      GuideShot::kHeight, nullptr);
    EXPECT_FALSE(missing.available());
    const auto* fallback = missing.findChild<QLabel*>(QStringLiteral("guide-shot-unavailable"));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->text(), QStringLiteral("Снимок недоступен"));
    // The fallback must not disable the control: a click still has to be emitted when there is no
    // picture to show.
    int taps = 0;
    QObject::connect(&missing, &QAbstractButton::clicked, [&taps] { ++taps; });
    missing.click();
    EXPECT_EQ(taps, 1);

    GuideShot present(AppGuide::shotPath(QStringLiteral("mac-background-permission")), QStringLiteral("Глава"),
                      GuideShot::kHeight, nullptr);
    EXPECT_TRUE(present.available());
    EXPECT_EQ(present.findChild<QLabel*>(QStringLiteral("guide-shot-unavailable")), nullptr);
}

TEST(GuideShotTest, EveryPictureTheTouchChaptersNameIsThere) {
    const QuilThemeInstallation theme;
    // Names are collected with repeats, so two pictures in each of two platforms give 4 even
    // though the names are the same. The count also guards against the loop passing because no
    // chapter named a picture.
    QStringList named;
    for (const bool iOS : {false, true}) {
        for (const auto& chapter : AppGuide::chaptersFor(false, iOS)) {
            if (chapter.image) {
                named << *chapter.image;
                GuideShot shot(AppGuide::shotPath(*chapter.image), chapter.title, GuideShot::kHeight, nullptr);
                EXPECT_TRUE(shot.available()) << chapter.image->toStdString();
            }
        }
    }
    EXPECT_EQ(named.size(), 4) << "two pictures in each touch layout";
}

TEST(GuideShotTest, FittingKeepsTheAspectAndCentres) {
    // The smaller of the two ratios wins. 200 x 100 into 400 x 400 allows 2 and 4, so it becomes
    // 400 x 200, and half of the spare 200 puts it at y = 100. 100 x 200 into 400 x 100 allows 4
    // and 0.5, so it becomes 50 x 100 at x = (400 - 50) / 2 = 175.
    EXPECT_EQ(GuideShot::fitted({200, 100}, QRectF(0, 0, 400, 400)), QRectF(0, 100, 400, 200));
    EXPECT_EQ(GuideShot::fitted({100, 200}, QRectF(0, 0, 400, 100)), QRectF(175, 0, 50, 100));
}

TEST(ZoomPanViewTest, ZoomKeepsThePointUnderThePointerAndStaysWithinItsLimits) {
    QPixmap picture(400, 200);
    picture.fill(Qt::red);
    ZoomPanView view(picture);
    view.resize(400, 400);
    EXPECT_EQ(view.pictureRect(), QRectF(0, 100, 400, 200)) << "fitted and centred at first";

    // The picture's point under (300, 150) stays there.
    view.zoomAt({300, 150}, 3.0);
    EXPECT_DOUBLE_EQ(view.scale(), 3.0);
    const QRectF zoomed = view.pictureRect();
    EXPECT_EQ(zoomed.size(), QSizeF(1200, 600));
    // Before the zoom the point lay 300 / 400 = 0.75 across the picture and (150 - 100) / 200 =
    // 0.25 down it. Keeping it in place puts the left edge at 300 - 900 = -600 and the top at 150
    // - 150 = 0, so the view is still covered and no edge limit interferes.
    EXPECT_DOUBLE_EQ(zoomed.left() + 0.75 * 1200, 300);
    EXPECT_DOUBLE_EQ(zoomed.top() + 0.25 * 600, 150);

    // Both requests go far past a limit, so the scale must settle on the limit itself.
    view.zoomAt({200, 200}, 100.0);
    EXPECT_DOUBLE_EQ(view.scale(), ZoomPanView::kMaxScale);
    view.zoomAt({200, 200}, 0.001);
    EXPECT_DOUBLE_EQ(view.scale(), ZoomPanView::kMinScale);
    // The earlier zoom was off-centre, so this also shows that returning to the smallest scale
    // leaves no offset behind.
    EXPECT_EQ(view.pictureRect(), QRectF(0, 100, 400, 200)) << "back at the fitted place";
}

TEST(ZoomPanViewTest, PanningStopsAtTheEdgesAndADoubleClickResets) {
    QPixmap picture(400, 200);
    picture.fill(Qt::red);
    ZoomPanView view(picture);
    view.resize(400, 400);
    view.show();
    view.panBy({50, 50});
    EXPECT_EQ(view.offset(), QPointF()) << "nothing to pan at the fitted size";

    view.zoomAt({200, 200}, 3.0);  // 1200 x 600 in a 400 x 400 view
    // The drag moves by (100, 30) and the offset must follow one to one. Both values are inside
    // the limits, so nothing is clamped yet.
    mouse(view, QEvent::MouseButtonPress, {200, 200});
    mouse(view, QEvent::MouseMove, {300, 230});
    mouse(view, QEvent::MouseButtonRelease, {300, 230});
    EXPECT_EQ(view.offset(), QPointF(100, 30));
    view.panBy({10'000, -10'000});
    // The offset is measured from the centred place, so each axis may move by half of what
    // overflows: (1200 - 400) / 2 = 400 across and (600 - 400) / 2 = 100 down. The huge pan ends
    // on those limits with the signs it was given.
    EXPECT_EQ(view.offset(), QPointF(400, -100)) << "the picture still covers the view";
    const QRectF shown = view.pictureRect();
    EXPECT_DOUBLE_EQ(shown.left(), 0);
    EXPECT_DOUBLE_EQ(shown.bottom(), 400);

    mouse(view, QEvent::MouseButtonDblClick, {100, 100});
    EXPECT_DOUBLE_EQ(view.scale(), 1.0);
    EXPECT_EQ(view.offset(), QPointF());
}

TEST(ZoomPanViewTest, TheWheelZoomsAroundThePointer) {
    QPixmap picture(400, 200);
    picture.fill(Qt::red);
    ZoomPanView view(picture);
    view.resize(400, 400);
    // 240 is two ordinary wheel steps of 120. The pointer is a quarter of the way across the
    // fitted picture and at its vertical middle.
    QWheelEvent in(QPointF(100, 200), QPointF(100, 200), {}, QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &in);
    EXPECT_GT(view.scale(), 1.4);
    // The picture's left quarter stays under the pointer.
    const QRectF shown = view.pictureRect();
    EXPECT_NEAR(shown.left() + 0.25 * shown.width(), 100, 1e-6);
    // The opposite turn at the same place has to undo the zoom exactly, apart from rounding, so
    // turning back and forth does not drift.
    QWheelEvent out(QPointF(100, 200), QPointF(100, 200), {}, QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &out);
    EXPECT_NEAR(view.scale(), 1.0, 1e-9);
}

// Set QUIL_GUIDE_GRABS to a folder to keep the grabs.
TEST_F(AppGuideTest, Screens) {
    open(true, {VpnMode(QStringLiteral("smart"), QStringLiteral("Smart"), QStringLiteral("vless://a"), false,
                        QStringLiteral("Выборочная маршрутизация по правилам сервиса."))});
    toggle(QStringLiteral("Подключение и таймер"));
    toggle(AppGuide::kModesChapter);
    QCoreApplication::processEvents();
    const QByteArray folder = qgetenv("QUIL_GUIDE_GRABS");
    const QImage desktop = window.grab().toImage();
    // x = 2 lies in the strip at the window's left edge, so this checks that the page paints its
    // background right up to the edge.
    EXPECT_EQ(desktop.pixelColor(2, 300), QColor::fromRgba(0xFF08090B)) << "the page background";
    // The clicks and the colour check run with or without a folder; only saving depends on it. The
    // folder must already exist, because saving an image does not create it.
    if (!folder.isEmpty()) {
        desktop.save(QString::fromLocal8Bit(folder) + QStringLiteral("/guide-desktop.png"));
    }
    navigator->pop();
    open(false);
    toggle(QStringLiteral("Измерение скорости"));
    guide->card(QStringLiteral("Измерение скорости"))->findChild<GuideShot*>()->click();
    QCoreApplication::processEvents();
    if (!folder.isEmpty()) {
        window.grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/guide-shot.png"));
    }
}

}  // namespace
}  // namespace quil
