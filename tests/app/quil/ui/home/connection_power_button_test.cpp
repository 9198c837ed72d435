/*
 * Tests the round connection button through its public inputs, its rendered pixels and simulated
 * input. The fixture builds a button from a ConnectionPowerButtonInputs value, and later changes
 * go through setInputs on the same widget, which is how transitions and relabelling are reached.
 * Fakes count haptics and drive the animation clock, so timing is exact. Geometry tests tie
 * together three nested circles: the area given, the outer diameter derived from it, and the
 * tappable surface inside.
 */
#include "app/quil/ui/home/connection_power_button.h"
#include "app/quil/ui/home/instruments/particle_orbit.h"

#include "app/core/motion/curves.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The German flag and "Frankfurt".
const QString kFrankfurt = QString::fromUcs4(U"\U0001F1E9\U0001F1EA Frankfurt");

class ConnectionPowerButtonTest : public ::testing::Test {
protected:
    // Caption sizes and golden images depend on the fonts, so they have to be loaded before a
    // button is built.
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // With withToggle false, onToggle stays empty, which is the button's inactive form.
    ConnectionPowerButtonInputs inputs(bool connected = false, bool withToggle = true) {
        ConnectionPowerButtonInputs result{.size = 240,
                                           .connected = connected,
                                           .caption = QStringLiteral("Подключить"),
                                           .semanticLabel = QStringLiteral("Подключить VPN")};
        if (withToggle) {
            result.onToggle = [this] { ++toggles; };
        }
        return result;
    }

    // Replaces the previous button, so references and child pointers obtained before this call are
    // no longer valid. The attribute lets the widget count as shown and be laid out without a
    // window appearing on screen.
    ConnectionPowerButton& show(ConnectionPowerButtonInputs given) {
        button = std::make_unique<ConnectionPowerButton>(view.environment, QuilHaptics(haptics), std::move(given));
        button->setAttribute(Qt::WA_DontShowOnScreen);
        button->show();
        test::FakeClock::drain();
        return *button;
    }

    // The button on the page's background, as the home shows it.
    QImage grab() const {
        // The image is filled first because only the children are drawn, without a window
        // background, so translucent parts blend with the page colour as they would in place.
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(1.0);
        image.fill(QColor::fromRgba(colors::kPageBackground));
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    // This and the helpers below look inside the current button, so show() must have been called
    // first.
    QAbstractButton* surface() const {
        return button->findChild<QAbstractButton*>(QString::fromLatin1(ConnectionPowerButton::kSurfaceKey));
    }
    QWidget* flag() const { return button->findChild<QWidget*>(QString::fromLatin1(ConnectionPowerButton::kFlagKey)); }
    QPoint centre() const { return QRect(QPoint(), button->size()).center(); }

    // Declared before the button so that the environment it was built with is destroyed after it.
    test::ViewTestEnvironment view;
    std::shared_ptr<test::CountingHaptics> haptics = std::make_shared<test::CountingHaptics>();
    std::unique_ptr<ConnectionPowerButton> button;
    int toggles = 0;
};

TEST_F(ConnectionPowerButtonTest, OuterDiameterFollowsTheAreaAboveTheMinimum) {
    struct Row {
        double size;
        double minDiameter;
        double expected;
    };
    // The rows fit 0.54 of the area with the minimum as a floor: 300 gives 162 and 250 gives 135,
    // while 200 gives only 108 and is raised to 132 or 112.
    for (const Row row : {Row{200, 132, 132}, Row{300, 132, 162}, Row{200, 112, 112}, Row{100, 112, 112},
                          Row{250, 112, 135}}) {
        EXPECT_DOUBLE_EQ(ConnectionPowerButton::outerDiameter(row.size, row.minDiameter), row.expected) << row.size;
    }
    auto given = inputs();
    given.size = 300;
    show(std::move(given));
    EXPECT_EQ(button->size(), QSize(300, 300));
    // The outer diameter is 162 and the surface is inset on both sides, which leaves 144: 72 each
    // way from the centre at 150.
    EXPECT_EQ(surface()->geometry(), QRect(150 - 72, 150 - 72, 144, 144));
}

TEST_F(ConnectionPowerButtonTest, LooksAsDrawnInEachState) {
    struct Row {
        const char* golden;
        bool connected;
        bool busy;
        std::optional<QString> server;
        QRgb accent;
        QString caption;
    };
    const Row rows[] = {
        {"connection_power_button_disconnected", false, false, std::nullopt, colors::kAccent,
         QStringLiteral("Подключить")},
        {"connection_power_button_connected_smart", true, false, std::nullopt, colors::kSmartViolet,
         QStringLiteral("Отключить")},
        {"connection_power_button_busy", false, true, std::nullopt, colors::kAccent, QStringLiteral("Подключение")},
        {"connection_power_button_flag", false, false, kFrankfurt, colors::kAccent, QStringLiteral("Подключить")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.golden);
        auto given = inputs(row.connected);
        given.busy = row.busy;
        given.serverName = row.server;
        given.accent = QColor::fromRgba(row.accent);
        given.caption = row.caption;
        // Each row gets a new button instead of new inputs, so no colour transition from the
        // previous row is still running when the picture is taken.
        show(std::move(given));
        EXPECT_TRUE(test::matchesGolden(grab(), QString::fromLatin1(row.golden)));
    }
}

TEST_F(ConnectionPowerButtonTest, TheOrbitsFramesLeaveTheSurfaceAlone) {
    // The orbit under the button repaints its box less its clear centre; at the sizes the home
    // gives the area, that region stays off the surface's circle (and its anti-aliased rim), so
    // the surface, the flag and the content draw nothing on the orbit's frames.
    for (const double side : {240.0, 300.0, 340.0, 420.0, 560.0}) {
        for (const double minDiameter : {ConnectionPowerButton::kDesktopMinDiameter, ConnectionPowerButton::kOtherMinDiameter}) {
            const QSizeF box(side, side);
            const QRegion rings = QRegion(QRectF(QPointF(0, 0), box).toAlignedRect()) - ParticleOrbit::clearCentre(box);
            // The same derivation as the button's own: the inset is taken off both sides of the
            // outer diameter.
            const double surface = ConnectionPowerButton::outerDiameter(side, minDiameter) - 2 * ConnectionPowerButton::kSurfaceInset;
            const QPointF centre(side / 2, side / 2);
            for (const QRect& rect : rings) {
                // Distance from the centre to the nearest point of the rectangle, zero on an axis
                // where the rectangle spans the centre. The + 1 is there because QRect::right()
                // and bottom() name the last pixel inside, not the edge. With the centre at 150, a
                // rectangle starting at x = 230 gives dx = 80.
                const double dx = std::max({rect.left() - centre.x(), 0.0, centre.x() - (rect.right() + 1)});
                const double dy = std::max({rect.top() - centre.y(), 0.0, centre.y() - (rect.bottom() + 1)});
                // The extra pixel leaves room for the smoothed rim: a 144 px surface needs every
                // ring rectangle at least 73 px away.
                EXPECT_GE(std::hypot(dx, dy), surface / 2 + 1) << side << " px, a rectangle at " << rect.x() << ","
                                                                << rect.y();
            }
        }
    }
}

TEST_F(ConnectionPowerButtonTest, CaptionKeepsItsLinesAndShrinksToFit) {
    auto twoLines = inputs();
    twoLines.caption = QStringLiteral("Повторить\nотключение");
    show(std::move(twoLines));
    EXPECT_EQ(button->captionLines(), (QStringList{QStringLiteral("Повторить"), QStringLiteral("отключение")}));
    EXPECT_DOUBLE_EQ(button->captionScale(), 1.0);
    const QRectF twoLineBox = button->captionRect();
    // The caption's rectangle is in the surface's coordinates, hence the comparison with half of
    // the surface's width.
    EXPECT_NEAR(twoLineBox.center().x(), surface()->width() / 2.0, 0.5);

    auto oneLine = inputs();
    oneLine.caption = QStringLiteral("Подключение к выбранному серверу");
    button->setInputs(oneLine);
    EXPECT_EQ(button->captionLines(), QStringList{oneLine.caption});
    EXPECT_LT(button->captionScale(), 0.9);
    const QRectF shrunk = button->captionRect();
    // One line, shrunk: shorter than one line at the full size, and inside the surface.
    EXPECT_LT(shrunk.height(), twoLineBox.height() / 2);
    EXPECT_GE(shrunk.left(), 0.0);
    EXPECT_LE(shrunk.right(), surface()->width());

    auto many = inputs();
    many.caption = QStringLiteral("a\nb\nc\nd\ne");
    button->setInputs(many);
    // Five lines go in and four are kept, so the number of lines is capped.
    EXPECT_EQ(button->captionLines().size(), 4);
}

TEST_F(ConnectionPowerButtonTest, ATapPlaysTheLightHapticThenToggles) {
    // Starts at -1 so that a callback that never ran differs from one that ran before the haptic,
    // which would record 0.
    int hapticsAtToggle = -1;
    auto given = inputs();
    given.onToggle = [&] {
        hapticsAtToggle = haptics->lightImpacts;
        ++toggles;
    };
    show(std::move(given));
    test::clickAt(*button, centre());
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(hapticsAtToggle, 1);
    // Inside the surface's square but outside its circle: no tap.
    test::clickAt(*button, surface()->geometry().topLeft() + QPoint(2, 2));
    // On the outer ring: no tap either.
    test::clickAt(*button, centre() + QPoint(0, static_cast<int>(button->outerDiameter() / 2) - 3));
    // Neither miss may have any effect, so both counts stay at the values left by the first tap.
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(haptics->lightImpacts, 1);
}

TEST_F(ConnectionPowerButtonTest, WithoutToggleItIsDrawnTheSameAndDoesNothing) {
    show(inputs(false, true));
    const QImage enabled = grab();
    button->setInputs(inputs(false, false));
    test::clickAt(*button, centre());
    // The keyboard reaches the surface by a different path from the mouse, so it needs its own
    // check.
    test::pressKey(surface(), Qt::Key_Space);
    EXPECT_EQ(toggles, 0);
    EXPECT_EQ(haptics->lightImpacts, 0);
    EXPECT_TRUE(test::looksAlike(grab(), enabled));
}

TEST_F(ConnectionPowerButtonTest, IsOneButtonNamedByItsLabel) {
    show(inputs());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(surface());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Подключить VPN"));
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    button->setInputs([&] {
        auto relabelled = inputs(true);
        relabelled.semanticLabel = QStringLiteral("Отключить VPN");
        return relabelled;
    }());
    // The interface obtained before the change is reused, so the name must follow the current
    // inputs rather than a copy made at creation.
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Отключить VPN"));
}

TEST_F(ConnectionPowerButtonTest, ConnectedColourChangesOver250MsOrAtOnce) {
    show(inputs(false));
    const QColor idle = button->surfaceFill();
    auto connected = inputs(true);
    connected.accent = QColor::fromRgba(colors::kSmartViolet);
    button->setInputs(connected);
    // The clock has not moved yet, so the transition must start from the old colour without a
    // jump.
    EXPECT_EQ(button->surfaceFill(), idle);
    view.clock.advance(125ms);
    // 125 of 250 ms is halfway, so the expected colour is an even blend of the two ends.
    EXPECT_EQ(button->surfaceFill(), blendColors(idle, QColor::fromRgba(colors::kSmartViolet), 0.5));
    view.clock.advance(125ms);
    EXPECT_EQ(button->surfaceFill(), QColor::fromRgba(colors::kSmartViolet));
    EXPECT_EQ(button->surfaceBorder(), QColor::fromRgba(colors::kSmartViolet));

    // With animations off, the end colour must be there right after setInputs; the clock is not
    // advanced again.
    view.setAnimationsDisabled(true);
    button->setInputs(inputs(false));
    EXPECT_EQ(button->surfaceFill(), idle);
    button->setInputs(connected);
    EXPECT_EQ(button->surfaceFill(), QColor::fromRgba(colors::kSmartViolet));
}

TEST_F(ConnectionPowerButtonTest, ShowsTheFlagOnlyForAKnownCountry) {
    struct Row {
        std::optional<QString> server;
        bool flagShown;
    };
    // The second name starts with a well-formed flag pair that stands for no country. The third
    // names a city without a flag, so the country is not worked out from the words.
    const Row rows[] = {{kFrankfurt, true},
                        {QString::fromUcs4(U"\U0001F1FA\U0001F1F3 United Nations"), false},
                        {QStringLiteral("Frankfurt"), false},
                        {std::nullopt, false}};
    show(inputs());
    for (const Row& row : rows) {
        auto given = inputs();
        given.serverName = row.server;
        button->setInputs(given);
        // The flag widget exists in every case and is merely hidden when there is nothing to show.
        ASSERT_NE(flag(), nullptr);
        EXPECT_EQ(flag()->isVisible(), row.flagShown) << row.server.value_or(QStringLiteral("none")).toStdString();
        // The flag must let mouse events through, or it would swallow taps meant for the surface.
        EXPECT_TRUE(flag()->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
}

}  // namespace
}  // namespace quil
