/*
 * Builds a frameless splash window of fixed size with one bold, centred title; it keeps no state
 * of its own.
 */
#include "app/features/bootstrap/launch_screen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quil {

LaunchScreen::LaunchScreen(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("launchScreen"));
    setFixedSize(360, 240);
    // Qt deletes the layout and the label with this window, their parent.
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Quilmar"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(24);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
}

}  // namespace quil
