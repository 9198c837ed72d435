/*
 * Compares KeptLabel with a plain QLabel pixel by pixel, each in a window of its own with the same
 * setup. The same changes go to both, and the pictures may differ by at most one step in a colour
 * channel. Further tests check that a partial repaint stays within its area and matches the full
 * drawing, and that labels with rich text, margins or frames look like the toolkit's too.
 */
#include "app/core/view/kept_label.h"

#include "tests/support/fake_clock.h"
#include "tests/support/golden_image.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QScreen>

#include <functional>
#include <memory>

namespace quil {
namespace {

// A violet window with one label over it, as the home's labels lie over its aura.
class LabelWindow {
public:
    explicit LabelWindow(QLabel* label) : label(label) {
        window.resize(240, 90);
        window.setAutoFillBackground(true);
        QPalette violet = window.palette();
        violet.setColor(QPalette::Window, QColor(0x3A, 0x24, 0x52));
        window.setPalette(violet);
        // The window takes ownership of the label here. This has to come before show(), because a
        // child added to a window already on screen stays hidden until it is shown itself.
        label->setParent(&window);
        label->setGeometry(10, 10, 200, 60);
        label->setTextFormat(Qt::PlainText);
        label->setText(QStringLiteral("СТАТУС СОЕДИНЕНИЯ"));
        QFont font;
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        label->setFont(font);
        setColor(QColor(0xA8, 0xA3, 0xA9));
        window.show();
        test::FakeClock::drain();
    }

    // Setting a colour without a group changes the active, inactive and disabled groups alike. The
    // "disabled" change below therefore sets a disabled colour of its own, or nothing would be
    // seen to change.
    void setColor(const QColor& color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }

    QImage picture() { return test::shownPicture(window); }

    QWidget window;
    QLabel* label;
};

struct Change {
    const char* name;
    std::function<void(LabelWindow&)> apply;
};

TEST(KeptLabelTest, DrawsAsTheToolkitsLabelAndEveryChangeShowsInTheNextRepaint) {
    LabelWindow kept(new KeptLabel);
    LabelWindow toolkit(new QLabel);
    // Stops the test at once if the two differ from the start, since the later comparisons would
    // say nothing about the changes.
    ASSERT_LE(test::worstChannelDifference(kept.picture(), toolkit.picture()), 1);

    // The changes add up on the same two windows: the resize, for example, meets a label that
    // already has the larger font and word wrap.
    const Change changes[] = {
        {"text", [](LabelWindow& w) { w.label->setText(QStringLiteral("VPN подключён")); }},
        {"colour", [](LabelWindow& w) { w.setColor(QColor(0xF6, 0xF4, 0xF4)); }},
        {"font",
         [](LabelWindow& w) {
             QFont font = w.label->font();
             font.setPixelSize(15);
             w.label->setFont(font);
         }},
        {"alignment",
         [](LabelWindow& w) { w.label->setAlignment(Qt::AlignHCenter | Qt::AlignTop); }},
        {"word wrap",
         [](LabelWindow& w) {
             w.label->setWordWrap(true);
             w.label->setText(QStringLiteral("Список серверов появится после загрузки подписки."));
         }},
        {"size", [](LabelWindow& w) { w.label->resize(150, 70); }},
        {"disabled",
         [](LabelWindow& w) {
             QPalette palette = w.label->palette();
             palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6D, 0x69, 0x6E));
             w.label->setPalette(palette);
             w.label->setEnabled(false);
         }},
        {"right to left", [](LabelWindow& w) { w.label->setText(QStringLiteral("שלום עולם")); }},
    };
    for (const Change& change : changes) {
        const QImage before = kept.picture();
        change.apply(kept);
        change.apply(toolkit);
        test::FakeClock::drain();
        const QImage expected = toolkit.picture();
        // The kept label's old picture must differ from the toolkit's new one. Without this, a
        // label that went on showing its old drawing could pass whenever the change had no visible
        // effect.
        EXPECT_NE(test::worstChannelDifference(before, expected), 0) << change.name << " shows";
        EXPECT_LE(test::worstChannelDifference(kept.picture(), expected), 1) << change.name;
    }
}

TEST(KeptLabelTest, ARepaintOfAPartShowsThatPartAsBefore) {
    LabelWindow kept(new KeptLabel);
    const QImage whole = kept.picture();
    // Created after the first picture, so that it counts only the partial repaint.
    test::PaintCounter paints(kept.label);
    kept.window.repaint(QRect(60, 10, 30, 60));
    // The label lies at (10, 10) in the window, so the repainted window area starting at (60, 10)
    // starts at (50, 0) in the label's own coordinates.
    EXPECT_TRUE(paints.region().subtracted(QRect(50, 0, 30, 60)).isEmpty());
    EXPECT_EQ(paints.count(), 1);
    // No tolerance here: nothing has changed, so the part drawn again must fit into the earlier
    // picture exactly.
    EXPECT_EQ(
        test::worstChannelDifference(kept.window.screen()
                                         ->grabWindow(kept.window.winId())
                                         .toImage()
                                         .convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                     whole),
        0);
}

TEST(KeptLabelTest, ALabelWithMoreThanPlainTextIsTheToolkitsOwn) {
    const std::function<void(QLabel&)> extras[] = {
        [](QLabel& l) {
            // The window's setup chose plain text, under which the tags would appear as letters,
            // so the format is changed along with the text.
            l.setTextFormat(Qt::RichText), l.setText(QStringLiteral("<b>VPN</b> подключён"));
        },
        [](QLabel& l) { l.setMargin(6); },
        [](QLabel& l) { l.setIndent(12); },
        [](QLabel& l) { l.setFrameStyle(QFrame::Box | QFrame::Plain); },
        [](QLabel& l) { l.setTextInteractionFlags(Qt::TextSelectableByMouse); },
    };
    for (const auto& extra : extras) {
        // A fresh pair for each extra keeps them from adding up, so each one is tested alone.
        LabelWindow kept(new KeptLabel);
        LabelWindow toolkit(new QLabel);
        extra(*kept.label);
        extra(*toolkit.label);
        test::FakeClock::drain();
        EXPECT_LE(test::worstChannelDifference(kept.picture(), toolkit.picture()), 1);
    }
}

}  // namespace
}  // namespace quil
