#pragma once

#include "app/quil/ui/theme/quil_theme.h"

#include <QFont>
#include <QPalette>
#include <QString>

namespace quil {

// Gives the whole application a theme for as long as it lives: its palette, its default font and
// its style sheet, so every widget has them wherever it was made (a page made before it is
// pushed, a dialog, a tooltip); a style sheet set on one widget would cut its children off from
// that widget's palette. Loads the fonts first and throws when Manrope is missing. When it goes
// it puts the application's earlier look back. The root view holds one for the run; tests that
// look at colours or shapes hold their own. Lives on the event loop's thread.
class QuilThemeInstallation final {
public:
    explicit QuilThemeInstallation(QuilTheme theme = quilTheme());
    ~QuilThemeInstallation();
    QuilThemeInstallation(const QuilThemeInstallation&) = delete;
    QuilThemeInstallation& operator=(const QuilThemeInstallation&) = delete;

    const QuilTheme& theme() const { return m_theme; }

private:
    QuilTheme m_theme;
    QPalette m_previousPalette;
    QFont m_previousFont;
    QString m_previousStyleSheet;
};

}  // namespace quil
