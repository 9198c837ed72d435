#pragma once

#include "app/core/view/text_style.h"

#include <QColor>
#include <QPalette>
#include <QSize>
#include <QString>

class QAbstractScrollArea;
class QWidget;

namespace quil {

// The platform whose conventions the screens follow where a rule branches by platform. This
// build takes the desktop (macOS) branches.
enum class TargetPlatform { macOS, other };

// The roles of the dark colour scheme, each with the colour drawn on it.
struct QuilColorScheme {
    QColor primary, onPrimary;
    QColor primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary;
    QColor secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary;
    QColor tertiaryContainer, onTertiaryContainer;
    QColor error, onError;
    QColor surface, onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor background, onBackground;
};

struct QuilButtonTheme {
    QColor background;  // transparent for text and outlined buttons
    QColor foreground;
    QSize minimumSize;
    TextStyle label;
    double cornerRadius = 20.0;
};

struct QuilTextFieldTheme {
    QColor fill;
    double contentInset = 20.0;
    double cornerRadius = 22.0;
    QColor border;
    double borderWidth = 1.0;
    TextStyle hint;
};

// The one visual theme of the app: a dark theme on Manrope whose accent is the red 0xFFD65347.
// An immutable value; the root view installs it once for the application
// (QuilThemeInstallation), and every screen draws its default colours, text sizes and control
// shapes from it. Painted instruments repeat the colours
// of quil_colors.h.
struct QuilTheme {
    TargetPlatform platform = TargetPlatform::macOS;
    QString fontFamily;
    QString emojiFamily;
    QColor pageBackground;
    QuilColorScheme colors;
    // Selected text's background; Qt draws the text cursor in the text's colour.
    QColor selectionBackground;
    QuilButtonTheme filledButton;
    QuilButtonTheme textButton;
    QuilButtonTheme outlinedButton;
    QuilTextFieldTheme textField;
    QColor sliderActive, sliderThumb, sliderInactive;
    QColor progressIndicator, progressTrack;

    TextStyle headlineLarge, headlineMedium, titleLarge, titleMedium, bodyMedium, bodySmall;

    // The families every text names: Manrope, then the emoji fallback.
    QStringList families() const { return {fontFamily, emojiFamily}; }
    // The default font of every widget (body medium).
    QFont defaultFont() const;
    QPalette palette() const;
    // The control shapes the palette cannot carry: buttons, text fields, sliders, progress bars.
    QString styleSheet() const;
};

// The kinds of push buttons; a button that names none is filled.
enum class ButtonVariant { filled, text, outlined };
void setButtonVariant(QWidget* button, ButtonVariant variant);

// Gives `area` a thin vertical scroll bar in the outline colour: the toolkit's default bar would
// take the filled buttons' red.
void setThinScrollBar(QAbstractScrollArea* area);

QuilTheme quilTheme();

}  // namespace quil
