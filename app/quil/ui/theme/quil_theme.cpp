/*
 * Turns one set of colours, sizes and text styles into what Qt widgets understand. quilTheme fills
 * a QuilTheme value from the shared colour constants, and its methods translate that value into a
 * default font, a palette and an application style sheet. The sheet gets its button rules from
 * buttonRules, once for each variant, and setButtonVariant sets the property those rules select
 * on. The small helpers at the top keep colour notation and hover and pressed shades alike across
 * the sheet.
 */
#include "app/quil/ui/theme/quil_theme.h"

#include "app/core/motion/curves.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QVariant>
#include <QWidget>

namespace quil {

namespace {

// styleSheet() spells this name out again in its selectors, so both must change together;
// otherwise text and outlined buttons would match only the filled rules.
constexpr auto kVariantProperty = "buttonVariant";

using colors::withOpacity;

// Writes a colour in style sheet notation. An opaque one becomes #rrggbb; any other keeps its
// alpha on the 0 to 255 scale, so kText at opacity 0.38 gives "rgba(246, 244, 244, 97)".
QString css(const QColor& color) {
    if (color.alpha() == 255) {
        return color.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

TextStyle style(const QStringList& families, double size, int weight, double letterSpacing, QRgb color,
                std::optional<double> lineHeight = std::nullopt) {
    // Designated initialisers must follow the order in which TextStyle declares its fields.
    return TextStyle{.families = families,
                     .size = size,
                     .weight = weight,
                     .letterSpacing = letterSpacing,
                     .color = QColor::fromRgba(color),
                     .lineHeight = lineHeight};
}

// A state layer of the foreground over the background, as pressed and hovered controls show it.
QColor overlay(const QColor& background, const QColor& foreground, double opacity) {
    // A fully transparent background has no colour to blend with, so the layer itself is returned
    // as a translucent foreground. A hovered text button thus gets the accent at 0.08, "rgba(214,
    // 83, 71, 20)".
    if (background.alpha() == 0) {
        return withOpacity(foreground, opacity);
    }
    return blendColors(background, foreground, opacity);
}

// Writes the rules of one button kind for `selector`. The state rules are equally specific, so the
// later one wins: pressed and focused override hovered, and disabled overrides them all. Qt's
// min-width leaves the padding out, so a filled button with 48 and a padding of 24 is at least 96
// px wide.
QString buttonRules(const QString& selector, const QuilButtonTheme& button, const QString& border, int padding) {
    // Disabled buttons fade the common text colour instead of their own, so all variants look
    // alike when disabled, except that a transparent background stays transparent.
    const QColor disabled = QColor::fromRgba(colors::kText);
    // Each arg call fills the lowest markers still left, so the calls must keep the order of the
    // numbers. %1 is the selector and is replaced in all five rules at once.
    return QStringLiteral(
               "%1 { background-color: %2; color: %3; border: %4; border-radius: %5px; padding: 0 %6px;"
               " min-width: %7px; min-height: %8px; font-size: %9px; font-weight: %10; }\n"
               "%1:hover { background-color: %11; }\n"
               "%1:pressed, %1:focus { background-color: %12; }\n"
               "%1:disabled { background-color: %13; color: %14; }\n")
        .arg(selector, css(button.background), css(button.foreground), border)
        .arg(button.cornerRadius)
        .arg(padding)
        .arg(button.minimumSize.width())
        .arg(button.minimumSize.height())
        .arg(button.label.size)
        .arg(button.label.weight)
        .arg(css(overlay(button.background, button.foreground, 0.08)))
        .arg(css(overlay(button.background, button.foreground, 0.10)))
        .arg(css(button.background.alpha() == 0 ? QColor(Qt::transparent) : withOpacity(disabled, 0.12)))
        .arg(css(withOpacity(disabled, 0.38)));
}

}  // namespace

QFont QuilTheme::defaultFont() const {
    return bodyMedium.font();
}

// Maps the theme onto Qt's palette roles, for widgets and parts that the style sheet does not
// cover.
QPalette QuilTheme::palette() const {
    QPalette palette;
    const QColor text = colors.onSurface;
    palette.setColor(QPalette::Window, pageBackground);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, textField.fill);
    palette.setColor(QPalette::AlternateBase, colors.surface);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, textField.hint.color);
    // The button role carries the filled buttons' red, so a toolkit control painted from this role
    // turns red as well.
    palette.setColor(QPalette::Button, filledButton.background);
    palette.setColor(QPalette::ButtonText, filledButton.foreground);
    palette.setColor(QPalette::BrightText, colors.error);
    palette.setColor(QPalette::Highlight, selectionBackground);
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, colors.secondary);
    palette.setColor(QPalette::LinkVisited, colors.secondary);
    // Tooltips invert the scheme: dark text on the light text colour. styleSheet() repeats the
    // same pair.
    palette.setColor(QPalette::ToolTipBase, colors.onSurface);
    palette.setColor(QPalette::ToolTipText, colors.surface);
    // The bevel roles run from light to black. lighter(130) raises the brightest channel of
    // kOutline from 52 to about 67, while Midlight and Mid both stay at kOutline itself.
    palette.setColor(QPalette::Light, colors.secondaryContainer.lighter(130));
    palette.setColor(QPalette::Midlight, colors.secondaryContainer);
    palette.setColor(QPalette::Mid, colors.outline);
    palette.setColor(QPalette::Dark, colors.background);
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group writes all groups, so these disabled colours must come after the
    // calls above or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, withOpacity(text, 0.38));
    }
    return palette;
}

QString QuilTheme::styleSheet() const {
    QString sheet;
    // The bare QPushButton rules also match the other variants; the attribute selectors below are
    // more specific and override them.
    sheet += buttonRules(QStringLiteral("QPushButton"), filledButton, QStringLiteral("none"), 24);
    sheet += buttonRules(QStringLiteral("QPushButton[buttonVariant=\"text\"]"), textButton, QStringLiteral("none"), 12);
    sheet += buttonRules(QStringLiteral("QPushButton[buttonVariant=\"outlined\"]"), outlinedButton,
                         QStringLiteral("1px solid %1").arg(css(colors.outline)), 24);
    const QColor disabledText = withOpacity(colors.onSurface, 0.38);
    // The padding leaves room for the border: 20 - 1 = 19, so text starts 20 px from the edge. The
    // focus rule draws a 2 px border with a padding of 18, again 20, and the text does not shift
    // on focus. This balance holds only while borderWidth is 1, because the focus border is fixed
    // at 2.
    const int inset = qRound(textField.contentInset - textField.borderWidth);
    sheet += QStringLiteral(
                 "QLineEdit, QPlainTextEdit, QTextEdit { background-color: %1; color: %2; border: %3px solid %4;"
                 " border-radius: %5px; padding: %6px; font-size: %7px; selection-background-color: %8;"
                 " selection-color: %2; }\n"
                 "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %9; padding: %10px; }\n"
                 "QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled { color: %11; border-color: %12; }\n")
                 .arg(css(textField.fill), css(colors.onSurface))
                 .arg(textField.borderWidth)
                 .arg(css(textField.border))
                 .arg(textField.cornerRadius)
                 .arg(inset)
                 .arg(textField.hint.size)
                 .arg(css(selectionBackground), css(colors.primary))
                 .arg(inset - 1)
                 .arg(css(disabledText), css(withOpacity(colors.onSurface, 0.12)));
    // The negative margins let the 20 px handle stick out of the 4 px groove by 8 px on each side,
    // 8 + 4 + 8 = 20. A vertical slider has its minimum at the bottom by default and its sub-page
    // above the handle, so there the add-page takes the active colour, the reverse of the
    // horizontal rules.
    sheet += QStringLiteral(
                 "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }\n"
                 "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }\n"
                 "QSlider::add-page:horizontal { background: %1; border-radius: 2px; }\n"
                 "QSlider::handle:horizontal { background: %3; width: 20px; height: 20px; margin: -8px 0;"
                 " border-radius: 10px; }\n"
                 "QSlider::groove:vertical { width: 4px; background: %1; border-radius: 2px; }\n"
                 "QSlider::add-page:vertical { background: %2; border-radius: 2px; }\n"
                 "QSlider::sub-page:vertical { background: %1; border-radius: 2px; }\n"
                 "QSlider::handle:vertical { background: %3; width: 20px; height: 20px; margin: 0 -8px;"
                 " border-radius: 10px; }\n")
                 .arg(css(sliderInactive), css(sliderActive), css(sliderThumb));
    // The transparent text colour hides the percentage, which would not fit into a bar 4 px high.
    sheet += QStringLiteral(
                 "QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px;"
                 " color: transparent; }\n"
                 "QProgressBar::chunk { background: %2; border-radius: 2px; }\n")
                 .arg(css(progressTrack), css(progressIndicator));
    sheet += QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; padding: 4px 8px; }\n")
                 .arg(css(colors.onSurface), css(colors.surface));
    return sheet;
}

// Records the variant as a dynamic property that the sheet's attribute selectors match. Qt
// evaluates such selectors when it polishes a widget, so call this before the button is first
// shown; a later change needs the button to be polished again.
void setButtonVariant(QWidget* button, ButtonVariant variant) {
    switch (variant) {
        case ButtonVariant::filled:
            // An invalid QVariant removes a dynamic property, which leaves the button to the plain
            // QPushButton rules.
            button->setProperty(kVariantProperty, QVariant());
            break;
        case ButtonVariant::text:
            button->setProperty(kVariantProperty, QStringLiteral("text"));
            break;
        case ButtonVariant::outlined:
            button->setProperty(kVariantProperty, QStringLiteral("outlined"));
            break;
    }
}

void setThinScrollBar(QAbstractScrollArea* area) {
    // A sheet set on the bar itself takes precedence over the application's. The zero-height line
    // rules remove the arrow buttons, the minimum height keeps the handle easy to grab in long
    // content, and lighter(150) lifts the brightest channel of kOutline from 52 to 78.
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 40px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(QColor::fromRgba(colors::kOutline).lighter(150).name()));
}

// Builds the complete theme value without touching the application; QuilThemeInstallation loads
// the fonts and applies it.
QuilTheme quilTheme() {
    using namespace colors;
    // The order matters: Qt tries the families from first to last, so the emoji font serves only
    // characters that Manrope lacks.
    const QStringList families{QString::fromLatin1(QuilFonts::kFamily), QString::fromLatin1(QuilFonts::kEmojiFamily)};
    const auto rgb = [](QRgb value) { return QColor::fromRgba(value); };
    QuilTheme theme;
    theme.platform = TargetPlatform::macOS;
    theme.fontFamily = families[0];
    theme.emojiFamily = families[1];
    theme.pageBackground = rgb(kPageBackground);
    theme.colors = QuilColorScheme{
        .primary = rgb(kDeepRed), .onPrimary = rgb(kOnAccent),
        .primaryContainer = rgb(kDeeperRed), .onPrimaryContainer = rgb(kOnAccent),
        .secondary = rgb(kAccent), .onSecondary = rgb(kOnAccent),
        .secondaryContainer = rgb(kOutline), .onSecondaryContainer = rgb(kText),
        .tertiary = rgb(kAccent), .onTertiary = rgb(kOnAccent),
        .tertiaryContainer = rgb(kSurface), .onTertiaryContainer = rgb(kText),
        .error = rgb(0xFFFFB4AB), .onError = rgb(0xFF000000),
        .surface = rgb(kSurface), .onSurface = rgb(kText),
        .onSurfaceVariant = rgb(kSecondaryText),
        .outline = rgb(kOutline),
        .background = rgb(0xFF121212), .onBackground = rgb(0xFFFFFFFF),
    };
    // Translucent, so the background tints through and selected text stays readable in its usual
    // colour, which palette() and the sheet both keep.
    theme.selectionBackground = withOpacity(rgb(kAccent), 0.28);
    theme.filledButton = QuilButtonTheme{.background = rgb(kDeepRed),
                                         .foreground = rgb(kOnAccent),
                                         .minimumSize = QSize(48, 54),
                                         .label = style(families, 15, 700, 0, kOnAccent),
                                         .cornerRadius = 20};
    // Text and outlined buttons keep the toolkit's shape (a stadium at least 40 high) and the
    // label large style, in the accent.
    theme.textButton = QuilButtonTheme{.background = QColor(Qt::transparent),
                                       .foreground = rgb(kAccent),
                                       .minimumSize = QSize(48, 40),
                                       .label = style(families, 14, 500, 0.1, kAccent),
                                       .cornerRadius = 20};
    // The two differ only in styleSheet(), which gives the outlined kind a 1 px border and a side
    // padding of 24 instead of 12.
    theme.outlinedButton = theme.textButton;
    theme.textField = QuilTextFieldTheme{.fill = rgb(kFieldFill),
                                         .contentInset = 20,
                                         .cornerRadius = 22,
                                         .border = rgb(kOutline),
                                         .borderWidth = 1,
                                         .hint = style(families, 15, 400, 0, kSecondaryText)};
    theme.sliderActive = rgb(kAccent);
    theme.sliderThumb = rgb(kAccent);
    theme.sliderInactive = rgb(kOutline);
    theme.progressIndicator = rgb(kAccent);
    theme.progressTrack = rgb(kOutline);
    // Letter spacing of the title medium and body styles is the toolkit's default of each style.
    theme.headlineLarge = style(families, 34, 700, -1.4, kText);
    theme.headlineMedium = style(families, 26, 700, -0.8, kText);
    theme.titleLarge = style(families, 20, 700, 0, kText);
    theme.titleMedium = style(families, 16, 600, 0.15, kText);
    // Also the source of defaultFont(), so a change here reaches every widget that sets no font of
    // its own. Only the two body styles pass a line height.
    theme.bodyMedium = style(families, 14, 400, 0.25, kText, 1.5);
    theme.bodySmall = style(families, 12, 400, 0.4, kSecondaryText, 1.5);
    return theme;
}

}  // namespace quil
