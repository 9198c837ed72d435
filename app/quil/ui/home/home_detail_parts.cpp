/*
 * Builds the widgets and icons of the detail pages from the theme and the site check page's
 * helpers. Icons are requested through icon(), which passes two kinds on to the site check's own
 * drawing and has drawIcon() paint the others. Text styles come from style(), a variation of the
 * theme's body text. Notice paints its box itself and leaves the sentence to QLabel.
 */
#include "app/quil/ui/home/home_detail_parts.h"

#include "app/core/async/spawn.h"
#include "app/quil/ui/home/layout/glass_surface.h"
#include "app/quil/ui/home/quil_home_state.h"
#include "app/quil/ui/site_diagnostics_page_parts.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <numbers>

namespace quil::home_detail {

namespace {

constexpr double kNoticeRadius = 16.0;
constexpr int kNoticePadding = 14;
constexpr QRgb kNoticeFill = 0xFF3A1411;
constexpr QRgb kNoticeText = 0xFFFFB4A8;

void drawIcon(QPainter& painter, Icon kind, const QColor& color) {
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (kind) {
        case Icon::stop:
        case Icon::progress:
            break;  // the site check's own
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at 200 and sweeping -220 runs clockwise over the top to -20, so both ends lie
        // 20 degrees below the horizontal.
        case Icon::speedometer: {
            // An upper arc with its needle leaning right.
            painter.drawArc(QRectF(2.5, 4, 15, 15), 200 * 16, -220 * 16);
            painter.drawLine(QPointF(10, 11.5), QPointF(13.5, 7.5));
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(10, 11.5), 1.6, 1.6);
            break;
        }
        case Icon::globeSearch: {
            // A globe with a magnifier over its lower right.
            const QPointF centre(8.5, 8.5);
            painter.drawEllipse(centre, 6.5, 6.5);
            painter.drawEllipse(centre, 2.8, 6.5);
            painter.drawLine(QPointF(2, 8.5), QPointF(15, 8.5));
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(14, 14), 4.2, 4.2);
            // Clearing punches the lens out of the disc together with the globe lines under it,
            // leaving a ring 4.2 - 2.6 = 1.6 wide. The mode must return to SourceOver, or the
            // handle would erase instead of paint.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            painter.drawEllipse(QPointF(14, 14), 2.6, 2.6);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(16.8, 16.8), QPointF(18.6, 18.6));
            break;
        }
        case Icon::arrowNorthEast:
            painter.drawLine(QPointF(5, 15), QPointF(15, 5));
            painter.drawPolyline(QPolygonF({QPointF(7, 5), QPointF(15, 5), QPointF(15, 13)}));
            break;
    }
}

}  // namespace

QWidget* makeCard(QWidget* parent, QVBoxLayout** column) {
    auto* card = new GlassSurface(glass::kRadius, {}, parent);
    glass::addShadow(card);
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(20, 20, 20, 20);
    inside->setSpacing(10);
    *column = inside;
    return card;
}

Notice::Notice(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setContentsMargins(kNoticePadding, kNoticePadding - 4, kNoticePadding, kNoticePadding - 4);
    // The namespace is spelled out because inside a widget the bare name finds QWidget::style().
    setFont(home_detail::style(12, 400, QColor::fromRgba(kNoticeText)).font());
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor::fromRgba(kNoticeText));
    setPalette(colours);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void Notice::setNotice(const QString& text) {
    // The same text again needs no work. The second condition lets a first call with an empty text
    // through: it equals the initial m_notice, but the label has no markup yet.
    if (text == m_notice && !this->text().isEmpty()) {
        return;
    }
    // Kept apart from the label's own text(), which returns the markup with the escaped sentence.
    m_notice = text;
    // Rich text only for the line height; the sentence itself is escaped.
    setText(QStringLiteral("<div style=\"line-height:150%\">%1</div>").arg(text.toHtmlEscaped()));
    setAccessibleName(text);
}

void Notice::paintEvent(QPaintEvent* event) {
    {
        // The inner scope ends this painter before QLabel opens its own on the same widget; two
        // painters cannot be active on one device.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kNoticeFill));
        painter.drawRoundedRect(QRectF(rect()), kNoticeRadius, kNoticeRadius);
    }
    QLabel::paintEvent(event);
}

QLabel* label(const QString& text, const TextStyle& style, QWidget* parent) {
    return site_page::textLabel(text, style, parent);
}

TextStyle style(double size, int weight, QColor color, double letterSpacing) {
    TextStyle result = quilTheme().bodyMedium;
    result.size = size;
    result.weight = weight;
    result.color = std::move(color);
    result.letterSpacing = letterSpacing;
    // The theme's line height belongs to its own body size, so it is dropped once the size is
    // replaced.
    result.lineHeight.reset();
    return result;
}

QIcon icon(Icon kind, const QColor& color) {
    switch (kind) {
        case Icon::stop:
            return site_page::makeIcon(site_page::Icon::stop, color);
        case Icon::progress:
            return site_page::makeIcon(site_page::Icon::progress, color);
        default:
            // The lambda captures by reference, so it is valid only during this call.
            return site_page::paintedIcon([&](QPainter& painter) { drawIcon(painter, kind, color); });
    }
}

QPushButton* siteCheckButton(const QString& text, QuilHomeState& state, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    setButtonVariant(button, ButtonVariant::outlined);
    button->setIcon(icon(Icon::globeSearch, quilTheme().outlinedButton.foreground));
    button->setIconSize(QSize(20, 20));
    // The home may be destroyed while the button still exists; the guarded pointer is then null
    // and a click does nothing.
    QObject::connect(button, &QPushButton::clicked, button, [state = QPointer<QuilHomeState>(&state)]() {
        if (state) {
            spawn(state->openSiteDiagnostic());
        }
    });
    return button;
}

}  // namespace quil::home_detail
