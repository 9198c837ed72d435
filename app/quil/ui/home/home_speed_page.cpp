/*
 * Builds the speed check's page and the dial widget inside it. The page holds no measurement of
 * its own: the home state's signals call render, which reads the current reading and writes it
 * into the status line, the dial, the latency, the button and the notice. Button presses go the
 * other way, to the state, and show here only once a signal brings render round again. Within the
 * dial the scale is painted by the parent, while the two figures and the unit are child widgets
 * over it, so place must use the same square and centre as paintEvent.
 */
#include "app/quil/ui/home/home_speed_page.h"

#include "app/core/async/spawn.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/home/home_detail_parts.h"
#include "app/quil/ui/home/instruments/speed_dial.h"
#include "app/quil/ui/home/quil_home_state.h"
#include "app/quil/ui/session_timer/rolling_timer_painter.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

using home_detail::Icon;

// The notice's text is set once in the page's constructor; render only shows or hides it by the
// reading's routeChanged.
const QString kRouteChanged =
    QStringLiteral("Во время проверки подключение изменилось. Для сравнения режимов повторите замер.");
// Opaque light grey, which sets the upload figure apart from the download figure in the accent
// colour.
constexpr QRgb kUploadColour = 0xFFD4D8DF;
// The dial's radius and its inner ring as shares of the side (the painter's 0.46 and 0.61 · R).
// The numbers' row keeps within a circle a little inside that ring, so that at any value, width
// of number and size of dial the figures stay clear of the scale's labels at 0.69 · R; a small
// gap of this share of the side parts the two figures. The unit's bottom stands this share of the
// side above the dial's bottom.
constexpr double kDialRadius = 0.46;
constexpr double kNumbersRoom = 0.6 * kDialRadius;
// 11.7 px at a side of 390, half of it on each side of the centre.
constexpr double kNumbersGap = 0.03;
// At a side of 390 the unit's bottom comes to 390 · 0.73 = 284.7, rounded to 285 px from the top.
constexpr double kUnitLift = 0.27;
constexpr int kCaptionGap = 8;

// A small round dot in the accent colour before the status line.
class Dot final : public QWidget {
public:
    // The fixed size makes the disc 8 px across, since paintEvent fills the whole rectangle.
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colors::kAccent));
        painter.drawEllipse(QRectF(rect()));
    }
};

}  // namespace

// One big number with its caption: 34 px bold tabular digits, made smaller when they would not
// fit the width, and 8 px below them the caption in 11 px grey.
class SpeedDialView::Number final : public QWidget {
public:
    Number(QString caption, QColor colour, QWidget* parent)
        : QWidget(parent),
          m_caption(std::move(caption)),
          m_value(home_detail::style(34, 700, std::move(colour), -1.0)),
          m_captionStyle(home_detail::style(11, 400, QColor::fromRgba(colors::kSecondaryText))) {
        // Must be set before anything is measured or drawn with this style, as preferredHeight and
        // paintEvent both rely on equally wide digits.
        m_value.tabularFigures = true;
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setText(const QString& text) {
        // An unchanged text costs neither a repaint nor a new accessible name, so render may call
        // this as often as it likes.
        if (text != m_text) {
            m_text = text;
            // The figure is painted and not held by a label, so a screen reader learns it, with
            // its caption, only from this name.
            setAccessibleName(m_caption + QLatin1Char(' ') + text);
            update();
        }
    }
    const QString& text() const { return m_text; }

    // Measured on a fixed "0" at full size, not on the current text, so the row keeps its height
    // while the figures change.
    int preferredHeight() const {
        return qCeil(RollingTimerPainter::measure(QStringLiteral("0"), m_value, 1.0).height()) + kCaptionGap +
               qCeil(QFontMetricsF(m_captionStyle.font()).height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QFont captionFont = m_captionStyle.font();
        const QFontMetricsF captionMetrics(captionFont);
        // The caption keeps the bottom; the value has the room above it.
        const double valueRoom = height() - kCaptionGap - captionMetrics.height();
        // Laid out as the session timer lays out its digits: each digit as wide as the widest.
        const QSizeF natural = RollingTimerPainter::measure(m_text, m_value, 1.0);
        // One rectangle for each character, in the unscaled coordinates that the measured size
        // also uses.
        const auto pieces = RollingTimerPainter::pieces(m_text, m_value, 1.0);
        // Shrinks only, never enlarges: a text 120 px wide in a box of 90 px gets 0.75, a narrower
        // one keeps 1. An empty text has no width to divide by and keeps 1 as well.
        double scale = natural.width() > width() && natural.width() > 0 ? width() / natural.width() : 1.0;
        // Checked after the width, with that scale applied. If the text is still too tall, the
        // height's ratio is the smaller of the two and replaces it, so the result fits both ways.
        // The lower bound of 0 covers a box too low even for the caption, where the room is
        // negative.
        if (natural.height() * scale > valueRoom && natural.height() > 0) {
            scale = std::max(0.0, valueRoom / natural.height());
        }
        // The scaling is for the value alone; the matching restore lets the caption be drawn at
        // its full size.
        painter.save();
        // Made smaller about the middle of its room to fit its part of the row.
        painter.translate(width() / 2.0, valueRoom / 2);
        painter.scale(scale, scale);
        // The last transform acts on the points first: the text's middle moves to the origin, is
        // scaled there and then goes to the middle of the room.
        painter.translate(-natural.width() / 2, -natural.height() / 2);
        TextStyle plain = m_value;
        // Each character is centred alone in its own rectangle, and letter spacing would count
        // towards its width and push it off centre.
        plain.letterSpacing = 0.0;
        painter.setFont(plain.font());
        painter.setPen(m_value.color);
        // Bounded by both lengths, so a differing number of rectangles cannot be read past its
        // end.
        for (qsizetype i = 0; i < m_text.size() && i < static_cast<qsizetype>(pieces.size()); ++i) {
            painter.drawText(pieces[static_cast<std::size_t>(i)], Qt::AlignCenter, QString(m_text[i]));
        }
        painter.restore();

        painter.setFont(captionFont);
        painter.setPen(m_captionStyle.color);
        // Unlike the value, a caption that is too wide is cut with an ellipsis and not made
        // smaller.
        const QString caption = captionMetrics.elidedText(m_caption, Qt::ElideRight, width());
        // The point is the text's baseline, hence the ascent; the caption's line then ends exactly
        // at the widget's bottom.
        painter.drawText(QPointF((width() - captionMetrics.horizontalAdvance(caption)) / 2,
                                 valueRoom + kCaptionGap + captionMetrics.ascent()),
                         caption);
    }

private:
    QString m_caption;
    QString m_text;
    TextStyle m_value;
    TextStyle m_captionStyle;
};

SpeedDialView::SpeedDialView(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The height follows from the width through heightForWidth, which lets a layout keep the dial
    // square.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_download = new Number(QStringLiteral("↓ Загрузка"), QColor::fromRgba(colors::kAccent), this);
    m_upload = new Number(QStringLiteral("↑ Отдача"), QColor::fromRgba(kUploadColour), this);
    m_unit = new QLabel(QStringLiteral("МБИТ / С"), this);
    m_unit->setFont(home_detail::style(9, 600, QColor::fromRgba(colors::kSecondaryText), 1.2).font());
    QPalette grey = m_unit->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgba(colors::kSecondaryText));
    m_unit->setPalette(grey);
    m_unit->setAlignment(Qt::AlignCenter);
    // Gives both figures their text for an empty reading, so they are filled before the first real
    // one arrives. Both must exist by now.
    setReading(SpeedReading{});
}

void SpeedDialView::setReading(const SpeedReading& reading) {
    // Compared before the old reading is overwritten, otherwise the two would be equal and the
    // dial would not be repainted.
    const bool repaint = SpeedDial(reading).shouldRepaint(SpeedDial(m_reading));
    m_reading = reading;
    m_download->setText(QuilHomeState::number(reading.downloadMbps));
    m_upload->setText(QuilHomeState::number(reading.uploadMbps));
    // Covers the dial alone; each figure asks for its own repaint when its text changes.
    if (repaint) {
        update();
    }
}

int SpeedDialView::side() const {
    // A width of 300 gives 300, a width of 500 gives 390. The height is not looked at:
    // heightForWidth asks the layout for the same value.
    return std::min(width(), kMostSide);
}

QString SpeedDialView::downloadText() const {
    return m_download->text();
}

QString SpeedDialView::uploadText() const {
    return m_upload->text();
}

int SpeedDialView::heightForWidth(int width) const {
    return std::min(width, kMostSide);
}

QSize SpeedDialView::sizeHint() const {
    return {kMostSide, kMostSide};
}

void SpeedDialView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int s = side();
    // Centres the square across and keeps it at the top: at a width of 500 it starts 55 px in. The
    // centre in place follows the same rule.
    painter.translate((width() - s) / 2.0, 0);
    SpeedDial(m_reading).paint(painter, QSizeF(s, s));
}

void SpeedDialView::resizeEvent(QResizeEvent*) {
    // The children's places depend on the size and the fonts, not on the reading, so setReading
    // need not lay them out again.
    place();
}

void SpeedDialView::place() {
    const int s = side();
    const double centreX = width() / 2.0;
    const double centreY = s / 2.0;
    // The row's corners lie on the numbers' circle: as tall as the figures want while that leaves
    // room for them, and as wide as the circle is at that height. The figures are made smaller to
    // fit their boxes; the boxes are rounded inwards.
    const double room = kNumbersRoom * s;
    // The cap at 0.8 of the radius keeps the root below real and the row usable: at the cap the
    // half width is still 0.6 of the radius. At a side of 390 that is 86.1 px high and 64.6 px
    // wide.
    const double halfHeight = std::min(m_download->preferredHeight() / 2.0, 0.8 * room);
    const double halfWidth = std::sqrt(room * room - halfHeight * halfHeight);
    const double gap = kNumbersGap * s;
    const int top = qCeil(centreY - halfHeight);
    // Rounding inwards can turn a very small box inside out, so sizes stop at 0 here and for both
    // widths.
    const int height = std::max(0, qFloor(centreY + halfHeight) - top);
    const int downloadLeft = qCeil(centreX - halfWidth);
    const int uploadLeft = qCeil(centreX + gap / 2);
    const int half = std::max(0, qFloor(centreX - gap / 2) - downloadLeft);
    m_download->setGeometry(downloadLeft, top, half, height);
    m_upload->setGeometry(uploadLeft, top, std::max(0, qFloor(centreX + halfWidth) - uploadLeft), height);
    const int unitHeight = m_unit->sizeHint().height();
    // Spans the whole width and relies on the label's centred alignment to stand under the dial's
    // middle.
    m_unit->setGeometry(0, qRound(s * (1 - kUnitLift)) - unitHeight, width(), unitHeight);
}

HomeSpeedPage::HomeSpeedPage(QuilHomeState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QString::fromLatin1(kObjectName));
    const QuilTheme theme = quilTheme();
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(16);

    QVBoxLayout* column = nullptr;
    QWidget* card = home_detail::makeCard(this, &column);
    column->setSpacing(14);
    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    statusRow->addWidget(new Dot(card), 0, Qt::AlignVCenter);
    m_status = home_detail::label({}, home_detail::style(12, 400, QColor::fromRgba(colors::kSecondaryText)), card);
    m_status->setObjectName(QStringLiteral("home-speed-status"));
    statusRow->addWidget(m_status, 1);
    column->addLayout(statusRow);

    m_dial = new SpeedDialView(card);
    m_dial->setObjectName(QStringLiteral("home-speed-dial"));
    column->addWidget(m_dial);

    auto* divider = new QWidget(card);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette line = divider->palette();
    line.setColor(QPalette::Window, QColor::fromRgba(colors::kOutline));
    divider->setPalette(line);
    column->addWidget(divider);

    auto* latencyRow = new QHBoxLayout();
    auto* latencyLabel = home_detail::label(QStringLiteral("Отклик сервера проверки"),
                                            home_detail::style(12, 400, QColor::fromRgba(colors::kSecondaryText)), card);
    latencyRow->addWidget(latencyLabel, 1, Qt::AlignVCenter);
    m_latency = home_detail::label({}, home_detail::style(22, 600, theme.colors.onSurface), card);
    m_latency->setObjectName(QStringLiteral("home-speed-latency"));
    m_latency->setWordWrap(false);
    m_latency->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    latencyRow->addWidget(m_latency, 0, Qt::AlignVCenter);
    column->addLayout(latencyRow);

    // Left without text or icon here; render sets both by whether a check is running.
    m_main = new QPushButton(card);
    m_main->setObjectName(QStringLiteral("home-speed-main"));
    m_main->setIconSize(QSize(20, 20));
    connect(m_main, &QPushButton::clicked, this, &HomeSpeedPage::mainPressed);
    column->addWidget(m_main);
    body->addWidget(card);

    m_notice = new home_detail::Notice(this);
    m_notice->setObjectName(QStringLiteral("home-speed-route-notice"));
    m_notice->setNotice(kRouteChanged);
    body->addWidget(m_notice);

    m_siteCheck = home_detail::siteCheckButton(QStringLiteral("Не открывается сайт? Проверить"), state, this);
    m_siteCheck->setObjectName(QStringLiteral("home-speed-site-check"));
    body->addWidget(m_siteCheck);
    body->addStretch(1);

    // With the page as receiver, both connections end when it is destroyed.
    connect(&state, &QuilHomeState::detailRevisionChanged, this, &HomeSpeedPage::render);
    connect(state.inputs().controller.get(), &ChangeNotifier::changed, this, &HomeSpeedPage::render);
    // Comes last because it writes to widgets made above, and fills the page without waiting for a
    // signal.
    render();
}

QString HomeSpeedPage::phaseText(CheckPhase phase) {
    // Without a default case a compiler can warn when a new phase has no text. A value outside the
    // enumeration gets an empty string.
    switch (phase) {
        case CheckPhase::idle:
            return QStringLiteral("Готов к проверке");
        case CheckPhase::ping:
            return QStringLiteral("Проверяем отклик…");
        case CheckPhase::download:
            return QStringLiteral("Измеряем загрузку…");
        case CheckPhase::upload:
            return QStringLiteral("Измеряем отдачу…");
        case CheckPhase::services:
            return QStringLiteral("Проверяем сервисы…");
        case CheckPhase::done:
            return QStringLiteral("Проверка завершена");
        case CheckPhase::partial:
            return QStringLiteral("Не все измерения прошли");
        case CheckPhase::stopped:
            return QStringLiteral("Проверка остановлена");
    }
    return {};
}

void HomeSpeedPage::render() {
    // The pointer becomes null when the state is destroyed before the page; the page then keeps
    // what it last showed.
    if (!m_state) {
        return;
    }
    const QuilTheme theme = quilTheme();
    const SpeedReading& reading = m_state->reading();
    // An error's own text takes precedence over the phase's.
    m_status->setText(reading.error ? *reading.error : phaseText(reading.phase));
    m_dial->setReading(reading);
    m_latency->setText(QuilHomeState::number(reading.latencyMs, 0) + QStringLiteral(" мс"));
    if (m_state->measuring()) {
        m_main->setText(QStringLiteral("Остановить"));
        m_main->setIcon(home_detail::icon(Icon::stop, theme.filledButton.foreground));
    } else {
        // Reached only while nothing is measured, so every phase but idle, a stopped or partial
        // check included, offers a repeat.
        m_main->setText(reading.phase == CheckPhase::idle ? QStringLiteral("Начать замер")
                                                          : QStringLiteral("Измерить ещё раз"));
        m_main->setIcon(home_detail::icon(Icon::speedometer, theme.filledButton.foreground));
    }
    m_notice->setVisible(reading.routeChanged);
    // Unavailable while a measurement or a sending is under way; it comes back only with the next
    // render after both have ended.
    m_siteCheck->setEnabled(!m_state->measuring() && !m_state->sending());
}

void HomeSpeedPage::mainPressed() {
    if (!m_state) {
        return;
    }
    // Asks the state at the moment of the press, by the same test that chose the button's label in
    // render.
    if (m_state->measuring()) {
        m_state->stopCheck();
    } else {
        // The press does not wait for the check; its progress reaches the page through the state's
        // signals.
        spawn(m_state->startCheck());
    }
}

// Without a parent the caller owns the page.
QWidget* makeSpeedBody(QuilHomeState& state, QWidget* parent) {
    return new HomeSpeedPage(state, parent);
}

}  // namespace quil
