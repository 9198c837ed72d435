/*
 * Applies a theme to the whole application for as long as the object lives: the constructor saves
 * the previous palette, font and style sheet, and the destructor restores them.
 */
#include "app/quil/ui/theme/quil_theme_installation.h"

#include "app/quil/ui/theme/quil_fonts.h"

#include <QApplication>

namespace quil {

QuilThemeInstallation::QuilThemeInstallation(QuilTheme theme, StyleSheet styleSheet)
    : m_theme(std::move(theme)),
      m_previousPalette(QApplication::palette()),
      m_previousFont(QApplication::font()),
      m_previousStyleSheet(qApp->styleSheet()) {
    // Runs before any setting changes, so a missing font throws with the application untouched.
    QuilFonts::ensureLoaded();
    QApplication::setPalette(m_theme.palette());
    QApplication::setFont(m_theme.defaultFont());
    if (styleSheet == StyleSheet::now) {
        applyStyleSheet();
    }
}

void QuilThemeInstallation::applyStyleSheet() {
    qApp->setStyleSheet(m_theme.styleSheet());
}

QuilThemeInstallation::~QuilThemeInstallation() {
    qApp->setStyleSheet(m_previousStyleSheet);
    QApplication::setFont(m_previousFont);
    QApplication::setPalette(m_previousPalette);
}

}  // namespace quil
