/*
 * Puts an installed theme through a golden image, a table of font checks and a colour-emoji
 * drawing, and checks that installing it can be undone. Each test holds a QuilThemeInstallation,
 * and the palette, font and style sheet it gives the application last as long as that object.
 * Widgets are built after it, so that they start out with the theme's look.
 */
#include "app/quil/ui/theme/quil_theme.h"

#include "app/quil/ui/theme/quil_theme_installation.h"

#include "app/quil/ui/theme/quil_colors.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace quil {
namespace {

// Carries a text style into a label by hand: the font directly, the colour through the label's own
// copy of the palette, as a QLabel draws plain text in the WindowText colour. The label comes back
// without a parent; the layout it is added to gives it one.
QLabel* styledLabel(const QString& text, const TextStyle& style) {
    auto* label = new QLabel(text);
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
    return label;
}

TEST(QuilThemeTest, AThemedSampleLooksAsItsGolden) {
    const QuilThemeInstallation installed;
    const QuilTheme& theme = installed.theme();
    QWidget root;
    root.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(new QPushButton(QStringLiteral("Повторить загрузку")));
    auto* textButton = new QPushButton(QStringLiteral("Отмена"));
    setButtonVariant(textButton, ButtonVariant::text);
    layout->addWidget(textButton);
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Ваше имя"));
    layout->addWidget(field);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(40);
    layout->addWidget(slider);
    layout->addWidget(styledLabel(QStringLiteral("Headline large"), theme.headlineLarge));
    layout->addWidget(styledLabel(QStringLiteral("Headline medium"), theme.headlineMedium));
    layout->addWidget(styledLabel(QStringLiteral("Title large"), theme.titleLarge));
    layout->addWidget(styledLabel(QStringLiteral("Title medium"), theme.titleMedium));
    layout->addWidget(styledLabel(QStringLiteral("Body medium: 🇩🇪 Франкфурт"), theme.bodyMedium));
    layout->addWidget(styledLabel(QStringLiteral("Body small"), theme.bodySmall));
    // Takes up the height left over at 520 pixels, so the rows above keep their natural heights
    // instead of spreading out.
    layout->addStretch();

    const QImage image = test::renderWidget(root, QSize(360, 520));
    EXPECT_TRUE(test::matchesGolden(image, QStringLiteral("quil_theme_sample")));
    // Pixel (4, 4) lies inside the 16-pixel margin, where the layout puts no child, so it shows
    // the bare background of the root.
    EXPECT_EQ(image.pixel(4, 4), colors::kPageBackground) << "the page background fills the root";
}

TEST(QuilThemeTest, TextStylesAreManropeInTheirWeights) {
    const QuilThemeInstallation installed;
    const QuilTheme& theme = installed.theme();
    // Has no font of its own, so the check after the loop reads from it what any plain widget
    // gets.
    QWidget root;
    const struct {
        const char* name;
        TextStyle style;
        int size;
        QString face;
    } cases[] = {
        {"headline large", theme.headlineLarge, 34, QStringLiteral("Bold")},
        {"headline medium", theme.headlineMedium, 26, QStringLiteral("Bold")},
        {"title large", theme.titleLarge, 20, QStringLiteral("Bold")},
        {"title medium", theme.titleMedium, 16, QStringLiteral("SemiBold")},
        {"body medium", theme.bodyMedium, 14, QStringLiteral("Regular")},
        {"body small", theme.bodySmall, 12, QStringLiteral("Regular")},
        {"filled button label", theme.filledButton.label, 15, QStringLiteral("Bold")},
        {"text button label", theme.textButton.label, 14, QStringLiteral("Medium")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // QFontInfo reports the font the system really matched, while QFont would only repeat what
        // was asked for. A face that is not available shows up here as another family or style
        // name.
        const QFontInfo info(c.style.font());
        EXPECT_EQ(info.family(), QStringLiteral("Manrope"));
        EXPECT_EQ(info.styleName(), c.face);
        EXPECT_EQ(info.pixelSize(), c.size);
    }
    EXPECT_EQ(QFontInfo(root.font()).family(), QStringLiteral("Manrope"));
    EXPECT_EQ(theme.platform, TargetPlatform::macOS);
}

TEST(QuilThemeTest, TheApplicationsEarlierLookComesBackWhenTheThemeGoes) {
    // Read before the installation exists, since afterwards the application answers with the
    // theme's values.
    const QColor window = QApplication::palette().color(QPalette::Window);
    const QString family = QApplication::font().family();
    {
        const QuilThemeInstallation installed;
        // With no parent and no window, the label can only have its palette and font from the
        // application.
        QLabel page(QStringLiteral("made before it is shown anywhere"));
        EXPECT_EQ(page.palette().color(QPalette::WindowText), QColor::fromRgba(colors::kText));
        EXPECT_EQ(QFontInfo(page.font()).family(), QStringLiteral("Manrope"));
        EXPECT_FALSE(qApp->styleSheet().isEmpty());
    }
    // The installation was destroyed at the end of the block, which has to bring back the palette
    // and font and clear the sheet. The last check counts on the application having had no style
    // sheet before this test.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), window);
    EXPECT_EQ(QApplication::font().family(), family);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

TEST(QuilThemeTest, AStyleSheetLeftForLaterComesWhenAppliedAndGoesWithTheTheme) {
    {
        // With StyleSheet::later the palette and font take effect at construction, while the sheet
        // waits for applyStyleSheet().
        QuilThemeInstallation installed(quilTheme(), QuilThemeInstallation::StyleSheet::later);
        QLabel page(QStringLiteral("built before the sheet"));
        EXPECT_EQ(page.palette().color(QPalette::WindowText), QColor::fromRgba(colors::kText));
        EXPECT_EQ(QFontInfo(page.font()).family(), QStringLiteral("Manrope"));
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        installed.applyStyleSheet();
        EXPECT_EQ(qApp->styleSheet(), installed.theme().styleSheet());
    }
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

TEST(QuilThemeTest, FlagsDrawInColourThroughTheEmojiFallback) {
    const QuilThemeInstallation installed;
    const QuilTheme& theme = installed.theme();
    QImage image(QSize(120, 40), QImage::Format_ARGB32);
    image.fill(Qt::black);
    {
        // The painter has its own block so that it has finished with the image before the pixels
        // are read.
        QPainter painter(&image);
        QFont font = theme.titleLarge.font();
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QPointF(4, 30), QStringLiteral("🇩🇪"));
    }
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // White text smoothed into grey on black has equal channels and adds nothing. A red
            // such as 221, 0 counts, while a gold such as 255, 206 differs by only 49 and stays
            // out.
            coloured += pixel.red() > pixel.green() + 80 ? 1 : 0;
        }
    }
    EXPECT_GT(coloured, 20) << "the flag's red stripe: Manrope has no flags, QuilEmoji draws them";
}

}  // namespace
}  // namespace quil
