/*
 * Builds the widgets, status texts and icons that show the outcome of a site check. A stage result
 * enters through StageRow::setStage, which writes the status line with stageStatusLine, rebuilds
 * the row's accessible name and picks the shape and colour handed to StageMark. The mark keeps
 * these two values and repaints only when one of them changes. Icons take a separate path:
 * makeIcon wraps drawIcon in a callback, and paintedIcon runs it once for each pixel ratio.
 */
#include "app/quil/ui/site_diagnostics_page_parts.h"

#include "app/core/view/accessibility.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

namespace quil::site_page {

namespace {

constexpr double kCardRadius = 20.0;
constexpr int kCardPadding = 20;

// An empty optional stands for a stage without a result yet. The switch has no default, so a
// compiler can warn about a status added to the enum but not handled here; such a value would fall
// through to the empty string.
QString statusName(const std::optional<SiteDiagnosticStage>& stage) {
    if (!stage) {
        return QStringLiteral("Ожидание");
    }
    switch (stage->status) {
        case SiteDiagnosticStatus::ok:
            return QStringLiteral("Успешно");
        case SiteDiagnosticStatus::error:
            return QStringLiteral("Не прошла");
        case SiteDiagnosticStatus::timeout:
            return QStringLiteral("Истекло время ожидания");
        case SiteDiagnosticStatus::cancelled:
            return QStringLiteral("Остановлена");
        case SiteDiagnosticStatus::skipped:
            return QStringLiteral("Не выполнена");
    }
    return {};
}

// Starts with a round 2-unit pen and no brush, which suits the line icons; the filled shapes swap
// the two. The painter's state is not restored, so a caller that goes on drawing must set its own
// pen and brush.
void drawIcon(QPainter& painter, Icon icon, const QColor& color) {
    // Drawn on a 20 x 20 grid.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
        case Icon::back:
            painter.drawLine(QPointF(4, 10), QPointF(16, 10));
            painter.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(4, 10), QPointF(9, 15)}));
            break;
        case Icon::stop:
            // With the pen off the square stays exactly 10 units wide; a 2-unit outline would grow
            // it to 12.
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawRoundedRect(QRectF(5, 5, 10, 10), 2, 2);
            break;
        case Icon::explore: {
            // The pen is centred on the ellipse, so the ring reaches from 1 to 19 and is not
            // clipped by the 20-unit canvas.
            painter.drawEllipse(QRectF(2, 2, 16, 16));
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            // The compass needle: a diamond leaning to the upper right.
            painter.drawPolygon(QPolygonF({QPointF(13.5, 6.5), QPointF(11.2, 11.2), QPointF(6.5, 13.5),
                                           QPointF(8.8, 8.8)}));
            break;
        }
        case Icon::arrow:
            painter.drawLine(QPointF(4, 10), QPointF(16, 10));
            painter.drawPolyline(QPolygonF({QPointF(11, 5), QPointF(16, 10), QPointF(11, 15)}));
            break;
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // This arc starts at 90°, the top, and the negative span runs 270° clockwise to end at
        // nine o'clock.
        case Icon::progress:
            // Three quarters of a ring: a busy indicator at rest.
            painter.drawArc(QRectF(3, 3, 14, 14), 90 * 16, -270 * 16);
            break;
    }
}

}  // namespace

QLabel* textLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(style.font());
    // Editing a copy of the label's own palette changes the text colour and keeps the other roles.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
    label->setWordWrap(true);
    return label;
}

Card::Card(QColor fill, QWidget* parent) : QWidget(parent), m_fill(std::move(fill)) {
    // Passing `this` installs the layout on the card, so widgets added through column() become the
    // card's children.
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    m_column->setSpacing(10);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    // Nothing is painted outside the rounded corners, so whatever lies behind the card shows
    // there.
    painter.drawRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
}

StageMark::StageMark(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    // StageRow already puts the outcome into its accessible name in words, so the mark would only
    // repeat it.
    hideFromAccessibility(this);
}

void StageMark::set(MarkShape shape, QColor color) {
    if (shape == m_shape && color == m_color) {
        return;
    }
    m_shape = shape;
    m_color = std::move(color);
    update();
}

void StageMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 2 turns the 22 px widget into an 18 px ring. The 2 px pen of the empty circle
    // adds 1 px outside it and still fits.
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (m_shape == MarkShape::emptyCircle) {
        painter.setPen(QPen(m_color, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        return;
    }
    // A filled disc with the glyph cut out of it, so the glyph shows the card beneath.
    QPainterPath disc;
    disc.addEllipse(ring);
    // A path of bare lines encloses no area to subtract, so the stroker first turns the glyph into
    // the outline of a 2.2 px wide stroke.
    QPainterPathStroker stroker;
    stroker.setWidth(2.2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath glyph;
    const QPointF c = ring.center();
    if (m_shape == MarkShape::check) {
        // Offsets count from the centre, (11, 11): the check runs from (6.5, 11.2) down to (9.7,
        // 14.4) and up to (15.6, 7.8).
        glyph.moveTo(c + QPointF(-4.5, 0.2));
        glyph.lineTo(c + QPointF(-1.3, 3.4));
        glyph.lineTo(c + QPointF(4.6, -3.2));
    } else {
        glyph.moveTo(c + QPointF(0, -5));
        glyph.lineTo(c + QPointF(0, 1.2));
        // A segment only 0.2 long becomes the dot of the exclamation mark, because the round caps
        // widen it to about 2.2 px.
        glyph.moveTo(c + QPointF(0, 4.6));
        glyph.lineTo(c + QPointF(0, 4.8));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawPath(disc.subtracted(stroker.createStroke(glyph)));
}

QString stageTitle(SiteDiagnosticStageKind kind) {
    switch (kind) {
        case SiteDiagnosticStageKind::dns:
            return QStringLiteral("DNS · поиск адреса");
        case SiteDiagnosticStageKind::tcp:
            return QStringLiteral("TCP · соединение");
        case SiteDiagnosticStageKind::tls:
            return QStringLiteral("TLS · защищённая связь");
        case SiteDiagnosticStageKind::http:
            return QStringLiteral("HTTPS · ответ сайта");
    }
    return {};
}

// A passed stage with code 200 and 120 ms reads "Успешно · HTTP 200 · 120 мс"; without a code the
// middle part drops out.
QString stageStatusLine(const std::optional<SiteDiagnosticStage>& stage) {
    QString line = statusName(stage);
    if (stage && stage->httpCode) {
        line += QStringLiteral(" · HTTP ") + QString::number(*stage->httpCode);
    }
    if (stage) {
        line += QStringLiteral(" · ") + QString::number(stage->durationMs) + QStringLiteral(" мс");
    }
    return line;
}

StageRow::StageRow(SiteDiagnosticStageKind kind, const StageStyle& style, QWidget* parent)
    : QWidget(parent), m_kind(kind), m_style(style) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_mark = new StageMark(this);
    // Top alignment keeps the mark beside the title when the word-wrapped labels grow to several
    // lines.
    row->addWidget(m_mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    m_title = textLabel(stageTitle(kind), style.title, this);
    texts->addWidget(m_title);
    m_status = textLabel({}, style.status, this);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);
    // Must come last: setStage writes to the mark and both labels, which have to exist by then.
    setStage(std::nullopt);
}

void StageRow::setStage(const std::optional<SiteDiagnosticStage>& stage) {
    m_status->setText(stageStatusLine(stage));
    // Read back from the label, so the new status text has to be set first.
    setAccessibleName(m_title->text() + QStringLiteral(": ") + m_status->text());
    const auto status = stage ? std::optional(stage->status) : std::nullopt;
    if (!status || *status == SiteDiagnosticStatus::skipped) {
        m_mark->set(MarkShape::emptyCircle, m_style.grey);
    } else if (*status == SiteDiagnosticStatus::ok) {
        m_mark->set(MarkShape::check, m_style.grey);
    } else if (*status == SiteDiagnosticStatus::cancelled) {
        m_mark->set(MarkShape::error, m_style.grey);
    } else {
        // Error and timeout end up here, and so would any status added later without a branch of
        // its own.
        m_mark->set(MarkShape::error, m_style.red);
    }
}

QString StageRow::statusText() const {
    return m_status->text();
}

QIcon paintedIcon(const std::function<void(QPainter&)>& draw) {
    QIcon result;
    for (const int ratio : {1, 2}) {
        QPixmap pixmap(20 * ratio, 20 * ratio);
        // The ratio 2 pixmap has 40 x 40 pixels, but the painter still sees 20 x 20 units, so
        // `draw` needs no scaling of its own.
        pixmap.setDevicePixelRatio(ratio);
        // A new pixmap holds undefined pixels until it is filled.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
        // Painting has to finish before the pixmap is handed to the icon.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QIcon makeIcon(Icon icon, const QColor& color) {
    // Capturing by reference is sound because paintedIcon calls the function before it returns and
    // does not keep it.
    return paintedIcon([&](QPainter& painter) { drawIcon(painter, icon, color); });
}

}  // namespace quil::site_page
