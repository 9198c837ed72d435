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
    // With a style sheet in place, every widget added to a parent has its whole subtree styled
    // again, so a tree built bottom-up costs its size times its depth. A root that builds its whole
    // tree at once takes the sheet `later`, in one pass over the finished tree (applyStyleSheet).
    enum class StyleSheet { now, later };
    explicit QuilThemeInstallation(QuilTheme theme = quilTheme(), StyleSheet styleSheet = StyleSheet::now);
    ~QuilThemeInstallation();
    QuilThemeInstallation(const QuilThemeInstallation&) = delete;
    QuilThemeInstallation& operator=(const QuilThemeInstallation&) = delete;

    const QuilTheme& theme() const { return m_theme; }
    void applyStyleSheet();

private:
    QuilTheme m_theme;
    QPalette m_previousPalette;
    QFont m_previousFont;
    QString m_previousStyleSheet;
};

}  // namespace quil
