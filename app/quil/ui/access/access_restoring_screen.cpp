/*
 * Centres a spinner on a widget filled with the page colour; the spinner is a Qt child and goes
 * with it.
 */
#include "app/quil/ui/access/access_restoring_screen.h"

#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QVBoxLayout>

namespace quil {

AccessRestoringScreen::AccessRestoringScreen(std::shared_ptr<ViewEnvironment> environment, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QString::fromLatin1(kKey));
    setAutoFillBackground(true);
    // Auto-fill paints with the palette's Window role, so the page colour must be put there to
    // show.
    QPalette page = palette();
    page.setColor(QPalette::Window, quilTheme().pageBackground);
    setPalette(page);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new ProgressSpinner(std::move(environment), quilTheme().progressIndicator, 24, this), 0,
                      Qt::AlignCenter);
}

}  // namespace quil
