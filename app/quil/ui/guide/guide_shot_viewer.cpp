/*
 * Puts a title bar over a ZoomPanView and turns the bar's back button into a close button. The
 * bar's request to go back pops the page from the navigator, so the guide beneath appears again;
 * the picture and all zooming are left to the view.
 */
#include "app/quil/ui/guide/guide_shot_viewer.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/guide/zoom_pan_view.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/update/update_page_parts.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace quil {

GuideShotViewer::GuideShotViewer(const QString& title, QPixmap picture, QWidget* parent)
    : QWidget(parent), m_view(new ZoomPanView(std::move(picture), this)) {
    setObjectName(QStringLiteral("guide-shot-page"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new update_page::TitleBar(title, this);
    // The bar's own button is restyled and not replaced, so its press still arrives as
    // backRequested below.
    QToolButton* close = bar->backButton();
    close->setObjectName(QStringLiteral("guide-shot-close"));
    close->setIcon(black_box::icon(black_box::Glyph::clear, QColor::fromRgba(colors::kText)));
    close->setToolTip(QStringLiteral("Закрыть"));
    close->setAccessibleName(QStringLiteral("Закрыть"));
    connect(bar, &update_page::TitleBar::backRequested, this, [this] {
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->pop();
        }
    });
    column->addWidget(bar);
    column->addWidget(m_view, 1);
    // Focus given to the page passes to the view, which handles the zoom keys.
    setFocusProxy(m_view);
}

}  // namespace quil
