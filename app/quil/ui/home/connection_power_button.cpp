/*
 * Draws a round button as a cached ring with a stack of child widgets inside it: a surface that
 * takes the input, then a flag layer and a content layer that let the mouse through. New inputs
 * replace m_inputs first and are then pushed on to the surface, the flag, the colours, the spinner
 * and, after a size change, the layout. The children hold little state and read the button back
 * while they paint, so m_inputs must be current before any of the sync calls. Colours and the
 * spinner's arc follow two motions whose values are read at paint time. A click on the surface
 * ends in tap(), which runs the owner's action.
 */
#include "app/quil/ui/home/connection_power_button.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/text_style.h"
#include "app/core/view/view_environment.h"
#include "app/quil/ui/home/manual_server_flag_country.h"
#include "app/quil/ui/home/round_flag.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quil {

namespace {

constexpr QRgb kRingFill = 0xFF161618;
constexpr QRgb kRingBorder = 0xFF363135;
constexpr QRgb kIdleFill = 0xFF202124;
constexpr QRgb kIdleBorder = 0xFF373236;
constexpr QRgb kContent = 0xFFFFF5F1;
constexpr double kRingBorderWidth = 2.0;
constexpr double kContentGap = 8.0;
constexpr double kSpinnerStroke = 2.0;
// An alpha of 56 out of 255 lets about 78 % of the flag's colour through.
constexpr int kVeilAlpha = 0x38;
// The caption's share of the surface's width, and the column's share of its height: what stays
// clear of the curved edge.
constexpr double kCaptionWidthShare = 0.74;
constexpr double kColumnHeightShare = 0.80;

// A box shadow of a circle: `blur` is the shadow's blur radius, whose Gaussian has a standard
// deviation of 0.57735 · blur + 0.5; `spread` grows the circle first.
void paintCircleShadow(QPainter& painter, QPointF centre, double radius, QColor color, double blur, double spread) {
    // The disc ends three deviations past the solid edge, where only about 0.1 % of the shadow is
    // left, so its rim does not show. With radius 66, blur 18 and spread 0, sigma is 10.89 and the
    // outer radius about 98.7.
    const double sigma = blur * 0.57735 + 0.5;
    const double solid = radius + spread;
    const double outer = solid + 3.0 * sigma;
    QRadialGradient gradient(centre, outer);
    const double baseAlpha = color.alphaF();
    constexpr int kSteps = 24;
    // The steps are spent on the band where the coverage really changes, from about 0.999 down to
    // 0.001. When the blur is wide compared with the circle the band would begin below zero, which
    // is no valid gradient position, hence the max.
    const double first = std::max(0.0, solid - 3.0 * sigma);
    // The same coverage formula at distance 0. It holds the middle of the disc at one colour up to
    // the band's first stop; when the band itself begins at 0, the loop sets this stop again to
    // the same value.
    gradient.setColorAt(0.0, colors::withOpacity(color, baseAlpha * 0.5 * std::erfc(-(solid) / sigma / std::numbers::sqrt2)));
    for (int i = 0; i <= kSteps; ++i) {
        const double distance = first + (outer - first) * i / kSteps;
        // The share of a blurred edge's light that reaches `distance`, across the edge.
        const double coverage = 0.5 * std::erfc(-(solid - distance) / sigma / std::numbers::sqrt2);
        gradient.setColorAt(distance / outer, colors::withOpacity(color, baseAlpha * coverage));
    }
    // The disc is filled right through its middle, so a caller must paint the shape itself after
    // its shadow.
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, outer, outer);
}

// The power symbol in a box of `side` at `origin`: an open ring with a bar through its gap.
void paintPowerSymbol(QPainter& painter, QRectF box, QColor color) {
    // The symbol is laid out on a grid of 24 units, and only the width is read, so the box should
    // be square. A box of 30 gives a unit of 1.25 and a stroke of 2.5.
    const double unit = box.width() / 24.0;
    QPen pen(color, 2.0 * unit, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF centre = box.topLeft() + QPointF(12 * unit, 12 * unit);
    const double radius = 8.0 * unit;
    // The ring leaves 78° open at the top.
    painter.drawArc(QRectF(centre - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius)), 129 * 16, -282 * 16);
    painter.drawLine(QPointF(centre.x(), box.top() + 3 * unit), QPointF(centre.x(), box.top() + 13 * unit));
}

// Whether `region` reaches the circle inscribed in `box` (with a pixel for its anti-aliased rim):
// the orbit's frames repaint around the button, and a surface of its own need not be drawn
// again when only its corners, outside the circle, are repainted.
bool reachesCircle(const QRegion& region, const QRectF& box) {
    // Takes the distance from the centre to the nearest point of each rect; dx or dy is 0 where
    // the centre lies within the rect's span. In a box of 114 the radius is 58: a 10 × 10 rect in
    // the top left corner has dx = dy = 47, and 4418 is not below 3364, so it does not count.
    const QPointF centre = box.center();
    const double radius = box.width() / 2 + 1.0;
    for (const QRect& rect : region) {
        // QRect::right() is the last pixel inside the rect, so its true edge is one further;
        // bottom() below works the same way.
        const double dx = std::max({rect.left() - centre.x(), 0.0, centre.x() - (rect.right() + 1)});
        const double dy = std::max({rect.top() - centre.y(), 0.0, centre.y() - (rect.bottom() + 1)});
        if (dx * dx + dy * dy < radius * radius) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The inner surface: the button itself, a circle that takes taps only inside it.
class ConnectionPowerButton::Surface final : public QAbstractButton {
public:
    explicit Surface(ConnectionPowerButton* button) : QAbstractButton(button), m_button(button) {
        setObjectName(QString::fromLatin1(kSurfaceKey));
        // Without tracking, move events would come only while a mouse button is held, and the
        // hover could not follow the pointer.
        setMouseTracking(true);
        // Listening to clicked rather than to mouse events lets keyboard activation take the same
        // path as a tap.
        connect(this, &QAbstractButton::clicked, this, [this] { m_button->tap(); });
    }

    // The widget stays enabled in Qt's sense; the flag itself is what hitButton() and the hover
    // test ask. A hover is dropped at once because no mouse event need follow, and after switching
    // back it returns only with the next mouse move.
    void setInteractive(bool interactive) {
        m_interactive = interactive;
        setFocusPolicy(interactive ? Qt::TabFocus : Qt::NoFocus);
        if (!interactive) {
            m_hovered = false;
            unsetCursor();
        }
        update();
    }
    bool hovered() const { return m_hovered; }
    bool interactive() const { return m_interactive; }
    // The flag keeps the reason of the last focus and is not cleared when focus leaves, so it
    // counts only together with hasFocus().
    bool keyboardFocus() const { return m_keyboardFocus && hasFocus(); }

protected:
    // QAbstractButton asks this on press, move and release, so the corners of the square widget
    // neither press the button nor complete a click.
    bool hitButton(const QPoint& point) const override { return m_interactive && inCircle(point); }

    void paintEvent(QPaintEvent* event) override {
        if (!reachesCircle(event->region(), QRectF(rect()))) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = QRectF(rect());
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_button->surfaceFill());
        painter.drawEllipse(circle);
        painter.setPen(QPen(m_button->surfaceBorder(), 1.0));
        painter.setBrush(Qt::NoBrush);
        // A 1 px pen is centred on its path; the half pixel inset keeps the whole border inside
        // the widget.
        painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        setHovered(m_interactive && inCircle(event->position().toPoint()));
        QAbstractButton::mouseMoveEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        setHovered(false);
        QAbstractButton::leaveEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
        // The focus highlight is painted by the content layer, and updating the whole button
        // covers that layer too.
        m_button->update();
    }

private:
    bool inCircle(QPoint point) const {
        const QPointF offset = QPointF(point) - QRectF(rect()).center();
        return std::hypot(offset.x(), offset.y()) <= width() / 2.0;
    }
    void setHovered(bool hovered) {
        // Mouse moves arrive constantly; only a real change sets the cursor and repaints.
        if (hovered == m_hovered) {
            return;
        }
        m_hovered = hovered;
        setCursor(hovered ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }

    ConnectionPowerButton* m_button;
    bool m_interactive = false;
    bool m_hovered = false;
    bool m_keyboardFocus = false;
};

// The server's round flag under a black veil, filling the surface's circle; takes no input.
class ConnectionPowerButton::FlagLayer final : public QWidget {
public:
    explicit FlagLayer(QWidget* parent) : QWidget(parent) {
        setObjectName(QString::fromLatin1(kFlagKey));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hideFromAccessibility(this);
    }

    void setCountry(std::optional<QString> country) {
        // An unchanged country returns before the visibility is touched, which is why the
        // constructor sets the first visibility itself.
        if (country == m_country) {
            return;
        }
        m_country = std::move(country);
        setVisible(m_country.has_value());
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!m_country || !reachesCircle(event->region(), QRectF(rect()))) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(rect());
        RoundFlag::paint(painter, circle, *m_country);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, kVeilAlpha));
        painter.drawEllipse(circle);
    }

private:
    std::optional<QString> m_country;
};

// The centred column of spinner or symbol and caption, with the tap's response over it.
class ConnectionPowerButton::Content final : public QWidget {
public:
    // Being a child of the surface that ignores the mouse, it lies above the fill and the flag
    // while the surface still gets the events.
    Content(ConnectionPowerButton* button, Surface* surface)
        : QWidget(surface), m_button(button), m_surface(surface) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hideFromAccessibility(this);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // Everything it draws lies within the surface's circle.
        if (!reachesCircle(event->region(), QRectF(rect()))) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const ConnectionPowerButtonInputs& inputs = m_button->inputs();
        const QRectF box(rect());
        const QRectF caption = m_button->captionRect();
        // captionScale() and captionRect() work out the icon's side by the same rule. All three
        // must stay equal, or the icon and caption no longer form one centred column.
        const double icon = inputs.busy ? kSpinnerSize : 0.15 * inputs.size;
        const QRectF iconBox(box.center().x() - icon / 2, caption.top() - kContentGap - icon, icon, icon);
        if (inputs.busy) {
            paintSpinner(painter, iconBox);
        } else {
            paintPowerSymbol(painter, iconBox, QColor::fromRgba(kContent));
        }
        paintCaption(painter, caption);
        paintResponse(painter, box);
    }

private:
    void paintSpinner(QPainter& painter, QRectF box) {
        // Moved in by half the stroke so that the stroke's outer edge meets the box: a box of 36
        // gives a ring 34 across.
        const QRectF ring = box.adjusted(kSpinnerStroke / 2, kSpinnerStroke / 2, -kSpinnerStroke / 2, -kSpinnerStroke / 2);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromRgba(colors::kOutline), kSpinnerStroke));
        painter.drawEllipse(ring);
        // On the accent surface the accent arc would vanish: it takes the content's colour there.
        const QColor arc = m_button->inputs().connected ? QColor::fromRgba(kContent) : QColor::fromRgba(colors::kAccent);
        painter.setPen(QPen(arc, kSpinnerStroke, Qt::SolidLine, Qt::FlatCap));
        // As the phase runs from 0 to 1 the start turns clockwise through two full circles while
        // the sweep grows from 40° to 270° at the middle and shrinks back. Both ends give the same
        // arc, so the repeat has no jump. At 0.25 the arc starts at -90° and spans 155°.
        const double phase = m_button->m_spinner->value();
        const double sweep = 40.0 + 230.0 * std::pow(std::sin(std::numbers::pi * phase), 2);
        const double start = 90.0 - 720.0 * phase;
        // Qt counts arcs in sixteenths of a degree, anticlockwise when positive; the minus makes
        // the arc run clockwise.
        painter.drawArc(ring, static_cast<int>(start * 16), static_cast<int>(-sweep * 16));
    }

    void paintCaption(QPainter& painter, QRectF box) {
        const ConnectionPowerButtonInputs& inputs = m_button->inputs();
        const bool plain = !m_button->flagCountry() && !inputs.connected;
        painter.setPen(QColor::fromRgba(plain ? colors::kText : kContent));
        const double scale = m_button->captionScale();
        // Must match the style measured in captionNaturalSize(), because the scale is derived from
        // that measurement; a change in only one place would let the text outgrow its box.
        const TextStyle style{.families = {QString::fromLatin1(QuilFonts::kFamily),
                                           QString::fromLatin1(QuilFonts::kEmojiFamily)},
                              .size = m_button->captionFontSize(),
                              .weight = 600};
        painter.setFont(style.font());
        const QFontMetricsF metrics(painter.font());
        painter.save();
        painter.translate(box.topLeft());
        // The painter is scaled, not the font, so the text shrinks by exactly the factor worked
        // out from its natural size.
        painter.scale(scale, scale);
        const QStringList lines = m_button->captionLines();
        // The box is already at its drawn size, so dividing undoes the painter's scale: a width of
        // 84 at scale 0.7 is 120 in local units.
        const double width = box.width() / scale;
        for (int i = 0; i < lines.size(); ++i) {
            const QRectF line(0, i * metrics.height(), width, metrics.height());
            painter.drawText(line, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, lines[i]);
        }
        painter.restore();
    }

    void paintResponse(QPainter& painter, QRectF box) {
        // The states do not add up: a press comes before keyboard focus, and focus before hover.
        double opacity = 0.0;
        if (m_surface->isDown()) {
            opacity = 0.10;
        } else if (m_surface->keyboardFocus()) {
            opacity = 0.10;
        } else if (m_surface->hovered()) {
            opacity = 0.04;
        }
        if (opacity <= 0.0) {
            return;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::withOpacity(Qt::white, opacity));
        painter.drawEllipse(box);
    }

    ConnectionPowerButton* m_button;
    Surface* m_surface;
};

// The flag and content layers take the surface as parent, so it must be created first. The flag is
// created before the content and therefore lies beneath it.
ConnectionPowerButton::ConnectionPowerButton(std::shared_ptr<ViewEnvironment> environment, QuilHaptics haptics,
                                             ConnectionPowerButtonInputs inputs, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_haptics(std::move(haptics)),
      m_inputs(std::move(inputs)),
      m_spinnerGate(new MotionGate(m_environment, this, MotionGate::Follow::lifecycle | MotionGate::Follow::visibility)),
      m_lookChange(new Motion(m_environment->motionDriver(), kColorDuration, 1.0, this)),
      m_spinner(new Motion(m_environment->motionDriver(), kSpinnerPeriod, 0.0, this)),
      m_surface(new Surface(this)),
      m_flag(new FlagLayer(m_surface)),
      m_content(new Content(this, m_surface)) {
    setAttribute(Qt::WA_NoSystemBackground);
    // Both ends start at the target, so the first paint shows the final colours without a fade.
    m_from = m_to = targetLook();
    m_surface->setAccessibleName(m_inputs.semanticLabel);
    m_surface->setInteractive(static_cast<bool>(m_inputs.onToggle));
    m_flag->setCountry(flagCountry());
    // With no country setCountry() sees no change and returns early, so the layer has to be hidden
    // here.
    m_flag->setVisible(flagCountry().has_value());
    connect(m_lookChange, &Motion::changed, m_surface, qOverload<>(&QWidget::update));
    // A spinner frame repaints just the content layer's area and leaves the ring alone.
    connect(m_spinner, &Motion::changed, m_content, qOverload<>(&QWidget::update));
    connect(m_surface, &QAbstractButton::pressed, m_content, qOverload<>(&QWidget::update));
    connect(m_surface, &QAbstractButton::released, m_content, qOverload<>(&QWidget::update));
    connect(m_spinnerGate, &MotionGate::changed, this, [this] { syncSpinner(); });
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this] {
        // A fade still running when animations are switched off is brought to its end at once.
        if (m_environment->animationsDisabled()) {
            syncLook(false);
        }
        layoutChildren();
        update();
    });
    syncSpinner();
    resize(sizeHint());
}

ConnectionPowerButton::~ConnectionPowerButton() {
    // Hiding the widget while it is torn down would move the gate into a half-destroyed button.
    m_spinnerGate->disconnect(this);
}

// The share of the size takes over above about 244: a size of 200 gives 108 and so the minimum of
// 132, a size of 300 gives 162.
double ConnectionPowerButton::outerDiameter(double size, double minDiameter) {
    return std::max(minDiameter, 0.54 * size);
}

std::optional<QString> ConnectionPowerButton::flagCountry() const {
    return manualServerFlagCountry(m_inputs.serverName);
}

void ConnectionPowerButton::setInputs(ConnectionPowerButtonInputs inputs) {
    // Compared before the move below, which overwrites the old values.
    const bool sizeChanged = inputs.size != m_inputs.size || inputs.minDiameter != m_inputs.minDiameter;
    m_inputs = std::move(inputs);
    m_surface->setAccessibleName(m_inputs.semanticLabel);
    m_surface->setInteractive(static_cast<bool>(m_inputs.onToggle));
    m_flag->setCountry(flagCountry());
    syncLook(!m_environment->animationsDisabled());
    syncSpinner();
    if (sizeChanged) {
        updateGeometry();
        layoutChildren();
    }
    update();
    m_content->update();
}

// While connected the border has the fill's colour and so does not stand out as a line.
ConnectionPowerButton::Look ConnectionPowerButton::targetLook() const {
    if (m_inputs.connected) {
        return {m_inputs.accent, m_inputs.accent};
    }
    return {QColor::fromRgba(kIdleFill), QColor::fromRgba(kIdleBorder)};
}

void ConnectionPowerButton::syncLook(bool animate) {
    const Look target = targetLook();
    // New inputs with the same colours must not restart a running fade; it goes on, or jumps to
    // its end when animation is not wanted.
    if (target.fill == m_to.fill && target.border == m_to.border) {
        if (!animate && m_lookChange->isAnimating()) {
            m_lookChange->setValue(1.0);
        }
        return;
    }
    // A change while one runs starts from the colours shown now.
    m_from = {surfaceFill(), surfaceBorder()};
    // Set only after m_from has been taken, since surfaceFill() and surfaceBorder() blend from the
    // old m_to and the motion's old value.
    m_to = target;
    if (animate) {
        m_lookChange->setValue(0.0);
        m_lookChange->forward();
    } else {
        m_lookChange->setValue(1.0);
    }
    m_surface->update();
}

QColor ConnectionPowerButton::surfaceFill() const {
    return blendColors(m_from.fill, m_to.fill, m_lookChange->value());
}

QColor ConnectionPowerButton::surfaceBorder() const {
    return blendColors(m_from.border, m_to.border, m_lookChange->value());
}

void ConnectionPowerButton::syncSpinner() {
    // Both conditions can change on their own, so this runs after new inputs and on the gate's
    // signal. A busy button whose gate is shut stands still and resumes when the gate opens.
    if (m_inputs.busy && m_spinnerGate->allowed()) {
        m_spinner->repeat();
    } else {
        m_spinner->stop();
    }
}

void ConnectionPowerButton::tap() {
    if (!m_inputs.onToggle) {
        return;
    }
    // The platform's failure stays in the dropped task.
    static_cast<void>(m_haptics.lightImpact());
    // The panel may rebuild (or drop) the button inside the call.
    const auto onToggle = m_inputs.onToggle;
    // Nothing may follow this call, as the button may no longer exist; the local copy keeps the
    // function alive while it runs.
    onToggle();
}

// Splitting gives at least one entry, an empty one for an empty caption, so the measured height is
// at least one line. Of six lines the first four are kept, without an ellipsis.
QStringList ConnectionPowerButton::captionLines() const {
    QStringList lines = m_inputs.caption.split(QLatin1Char('\n'));
    const qsizetype maxLines = lines.size() > 1 ? 4 : 2;
    if (lines.size() > maxLines) {
        lines.resize(maxLines);
    }
    return lines;
}

double ConnectionPowerButton::captionFontSize() const {
    return m_environment->scaledText(kCaptionSize);
}

QSizeF ConnectionPowerButton::captionNaturalSize() const {
    const TextStyle style{.families = {QString::fromLatin1(QuilFonts::kFamily),
                                       QString::fromLatin1(QuilFonts::kEmojiFamily)},
                          .size = captionFontSize(),
                          .weight = 600};
    const QFontMetricsF metrics(style.font());
    double width = 0.0;
    const QStringList lines = captionLines();
    for (const QString& line : lines) {
        width = std::max(width, metrics.horizontalAdvance(line));
    }
    return {width, metrics.height() * lines.size()};
}

double ConnectionPowerButton::captionScale() const {
    const double inner = outerDiameter() - 2 * kSurfaceInset;
    const double icon = m_inputs.busy ? kSpinnerSize : 0.15 * m_inputs.size;
    const QSizeF natural = captionNaturalSize();
    const double width = inner * kCaptionWidthShare;
    // In a very small circle the icon can use up the whole column; the floor of 1 keeps the scale
    // above zero.
    const double height = std::max(1.0, inner * kColumnHeightShare - icon - kContentGap);
    double scale = 1.0;
    if (natural.width() > width) {
        scale = width / natural.width();
    }
    // Tested on the height left after the width's shrinking. A replacement is smaller than the
    // scale before it, so the width still fits.
    if (natural.height() * scale > height) {
        scale = height / natural.height();
    }
    return scale;
}

// Centres icon, gap and caption as one column and returns the caption's part, from which the
// content layer places the icon upwards. With an inner circle of 114, a symbol of 30 and a caption
// 19.7 high, the column is 57.7 and the caption starts at 66.2.
QRectF ConnectionPowerButton::captionRect() const {
    const double inner = outerDiameter() - 2 * kSurfaceInset;
    const double icon = m_inputs.busy ? kSpinnerSize : 0.15 * m_inputs.size;
    const double scale = captionScale();
    const QSizeF caption = captionNaturalSize() * scale;
    const double column = icon + kContentGap + caption.height();
    const double top = (inner - column) / 2 + icon + kContentGap;
    // A short caption still gets the full share of the width, within which its lines are centred.
    const double width = std::max(caption.width(), inner * kCaptionWidthShare);
    return {(inner - width) / 2, top, width, caption.height()};
}

QSize ConnectionPowerButton::sizeHint() const {
    const int side = static_cast<int>(std::ceil(m_inputs.size));
    return {side, side};
}

void ConnectionPowerButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

void ConnectionPowerButton::layoutChildren() {
    const double outer = outerDiameter();
    const double inner = outer - 2 * kSurfaceInset;
    const QPointF centre = QRectF(rect()).center();
    const QRect surface = QRectF(centre - QPointF(inner / 2, inner / 2), QSizeF(inner, inner)).toRect();
    m_surface->setGeometry(surface);
    // Flag and content are children of the surface, so they take its rect in its own coordinates,
    // starting at 0, 0, and only after it has its new size.
    m_flag->setGeometry(m_surface->rect());
    m_content->setGeometry(m_surface->rect());
}

void ConnectionPowerButton::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The key and the size cover what paintRing() reads. If paintRing() comes to depend on another
    // input, that input must join the key, or an outdated ring would be shown.
    m_ring.paint(painter, event->region(), size(), {outerDiameter(), m_inputs.connected, m_inputs.accent.rgba()},
                 [this](QPainter& ring) { paintRing(ring); });
}

void ConnectionPowerButton::paintRing(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = outerDiameter() / 2;
    const QPointF centre = QRectF(rect()).center();
    // Shadow and glow come first because the opaque ring painted next has to cover their middles;
    // the shadow sits 12 lower and so shows mostly below.
    paintCircleShadow(painter, centre + QPointF(0, 12), radius, QColor(0, 0, 0, 204), 18.0, 0.0);
    if (m_inputs.connected) {
        paintCircleShadow(painter, centre, radius, colors::withOpacity(m_inputs.accent, 0.16), 35.0, 5.0);
    }
    painter.setBrush(QColor::fromRgba(kRingFill));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgba(kRingBorder), kRingBorderWidth));
    // Keeps the 2 px border inside the ring: with a radius of 66 the path runs at 65 and the
    // stroke covers 64 to 66.
    const double edge = radius - kRingBorderWidth / 2;
    painter.drawEllipse(centre, edge, edge);
}

}  // namespace quil
