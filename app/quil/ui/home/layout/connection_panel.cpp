/*
 * Builds the home's main column once and afterwards refreshes it in place from the controller's
 * state. The constructor makes the header, the middle and the footer in layout order and ends with
 * rebuild, which sets new inputs on the existing widgets. The middle is laid out by hand:
 * arrangeMiddle turns the available space into positions, then placeScaled sizes the orbit and the
 * power button within their square. Resizes enter at arrangeMiddle and frames of the grow
 * animation at placeScaled, so neither needs a full rebuild. Clicks spawn tasks on the home state
 * or the controller.
 */
#include "app/quil/ui/home/layout/connection_panel.h"

#include "app/core/async/spawn.h"
#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/kept_label.h"
#include "app/core/view/paint_cache.h"
#include "app/core/view/painted_layer.h"
#include "app/core/view/view_environment.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/home/connection_power_button.h"
#include "app/quil/ui/home/instruments/particle_orbit.h"
#include "app/quil/ui/home/instruments/smart_vpn_control.h"
#include "app/quil/ui/home/layout/connection_view.h"
#include "app/quil/ui/home/layout/home_symbols.h"
#include "app/quil/ui/home/layout/quick_action_tile.h"
#include "app/quil/ui/home/quil_home_state.h"
#include "app/quil/ui/home/transport_wheel_choice.h"
#include "app/quil/ui/home/transport_wheel_trigger.h"
#include "app/quil/ui/session_timer/merid_timer.h"
#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QBackingStore>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <tuple>

namespace quil {

namespace {

constexpr QRgb kButtonFill = 0xFF302323;
constexpr int kButtonSide = 48;
constexpr double kMiddleInset = 12.0;
constexpr double kDisabledOpacity = 0.42;

void applyStyle(QLabel* label, const TextStyle& style) {
    label->setFont(style.font());
    // Starting from the label's own palette changes the text colour and keeps the other roles.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
}

// Kept labels: the header's lie over the aura, whose frames repaint them.
QLabel* styledLabel(const TextStyle& style, QWidget* parent) {
    auto* label = new KeptLabel(parent);
    applyStyle(label, style);
    return label;
}

}  // namespace

// The 44 px round shield: filled in the accent on a dark red gradient while connected, an
// outline in grey on a grey gradient otherwise.
class ConnectionPanel::StatusIcon final : public QWidget {
public:
    explicit StatusIcon(QWidget* parent) : QWidget(parent) {
        setFixedSize(44, 44);
        hideFromAccessibility(this);
    }
    void setConnected(bool connected) {
        if (connected != m_connected) {
            m_connected = connected;
            update();
        }
    }
    bool connected() const { return m_connected; }

protected:
    // Kept: the aura's frames repaint the header.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        // m_connected is the key because it is the one field draw reads apart from the size.
        // Anything else draw comes to depend on has to join the key, or an outdated picture could
        // be shown.
        m_drawing.paint(painter, event->region(), size(), m_connected,
                        [this](QPainter& drawn) { draw(drawn); });
    }

private:
    void draw(QPainter& painter) const {
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, width(), height());
        fill.setColorAt(0.0, QColor::fromRgba(m_connected ? 0xFF4A1812 : 0xFF302E31));
        fill.setColorAt(1.0, QColor::fromRgba(m_connected ? 0xFF220B09 : 0xFF18171A));
        painter.setPen(QPen(QColor::fromRgba(m_connected ? 0x66D65347 : 0xFF343234), 1.0));
        painter.setBrush(fill);
        // Half a pixel of inset keeps the 1 px outline within the widget instead of cutting off
        // its outer half.
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        const QRectF symbol(11, 11, 22, 22);
        if (m_connected) {
            paintHomeSymbol(painter, HomeSymbol::shieldFilled, symbol, QColor::fromRgba(colors::kAccent));
        } else {
            paintHomeSymbol(painter, HomeSymbol::shieldOutline, symbol, QColor::fromRgba(colors::kSecondaryText));
        }
    }

    bool m_connected = false;
    PaintCache<bool> m_drawing;
};

// The error button: the report symbol, red on dark red while live entries exist, else grey, with
// the number of live entries in a badge.
class ConnectionPanel::ErrorButton final : public QAbstractButton {
public:
    explicit ErrorButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QString::fromLatin1(kErrorButtonKey));
        // Repainted as the pointer comes and goes.
        setAttribute(Qt::WA_Hover);
        setFixedSize(kButtonSide, kButtonSide);
        setToolTip(kErrorsTooltip);
        setAccessibleName(kErrorsTooltip);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setActive(int active) {
        if (active != m_active) {
            m_active = active;
            // The description carries the exact count, even where the badge shows "99+".
            setAccessibleDescription(active > 0 ? QString::number(active) : QString());
            update();
        }
    }
    int active() const { return m_active; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF circle(4, 4, 40, 40);
        if (m_active > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(kButtonFill));
            painter.drawEllipse(circle);
        }
        if (underMouse() || isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors::withOpacity(Qt::white, isDown() ? 0.10 : 0.04));
            painter.drawEllipse(circle);
        }
        const QColor tone = QColor::fromRgba(m_active > 0 ? colors::kAccent : colors::kSecondaryText);
        paintHomeSymbol(painter, HomeSymbol::errorReport, QRectF(13, 13, 22, 22), tone);
        if (m_active > 0) {
            const QString count = m_active > 99 ? QStringLiteral("99+") : QString::number(m_active);
            QFont font(quilTheme().families());
            font.setPixelSize(10);
            font.setWeight(QFont::Bold);
            const double width = std::max(16.0, QFontMetricsF(font).horizontalAdvance(count) + 8.0);
            // The badge grows to the left with its right edge fixed at 46: at the minimum width of
            // 16 it starts at 30, at a width of 22 it starts at 24.
            const QRectF badge(width > 16.0 ? 46.0 - width : 30.0, 2.0, width, 16.0);
            painter.setPen(QPen(QColor::fromRgba(colors::kPageBackground), 1.5));
            painter.setBrush(QColor::fromRgba(colors::kAccent));
            painter.drawRoundedRect(badge, 8, 8);
            painter.setFont(font);
            painter.setPen(QColor::fromRgba(colors::kOnAccent));
            painter.drawText(badge, Qt::AlignCenter, count);
        }
    }

private:
    // Not a real count, so the first setActive is taken as a change even when it brings 0.
    int m_active = -1;
};

// The refresh button: red on dark red; the sync symbol, or while modes are being refreshed a
// 17 px spinner around a small stop square.
class ConnectionPanel::RefreshButton final : public QAbstractButton {
public:
    RefreshButton(std::shared_ptr<ViewEnvironment> environment, QWidget* parent)
        : QAbstractButton(parent), m_environment(std::move(environment)),
          m_spin(new Motion(m_environment->motionDriver(), std::chrono::milliseconds(1000), 0.0, this)) {
        setObjectName(QString::fromLatin1(kRefreshButtonKey));
        setAttribute(Qt::WA_Hover);
        setFixedSize(kButtonSide, kButtonSide);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        connect(m_spin, &Motion::changed, this, qOverload<>(&QWidget::update));
        // Gives the new button its tooltip, accessible name and resting spinner. It uses m_spin,
        // so it can only run once that exists.
        setRefreshing(false);
    }
    // There is no early return for an unchanged value: every rebuild calls this, and the spinner
    // is then matched again to the current animation setting.
    void setRefreshing(bool refreshing) {
        m_refreshing = refreshing;
        const QString tip = refreshing ? kCancelRefreshTooltip : kRefreshTooltip;
        setToolTip(tip);
        setAccessibleName(tip);
        // With animations disabled the motion stays stopped, yet paintEvent still draws the arc
        // and the stop square, so a refresh remains recognisable.
        if (refreshing && !m_environment->animationsDisabled()) {
            m_spin->repeat();
        } else {
            m_spin->stop();
        }
        update();
    }
    bool refreshing() const { return m_refreshing; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) {
            // The opacity applies to everything painted afterwards, so the disc and the symbol dim
            // together.
            painter.setOpacity(kDisabledOpacity);
        }
        const QRectF circle(4, 4, 40, 40);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kButtonFill));
        painter.drawEllipse(circle);
        if (isEnabled() && (underMouse() || isDown())) {
            painter.setBrush(colors::withOpacity(Qt::white, isDown() ? 0.10 : 0.04));
            painter.drawEllipse(circle);
        }
        const QColor accent = QColor::fromRgba(colors::kAccent);
        if (!m_refreshing) {
            paintHomeSymbol(painter, HomeSymbol::sync, QRectF(14, 14, 20, 20), accent);
            return;
        }
        const QRectF ring(15.5, 15.5, 17, 17);
        painter.setPen(QPen(accent, 2.0, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // QPainter measures arcs in sixteenths of a degree, anticlockwise from three o'clock, so
        // the minus sign makes the spinner turn clockwise. At a value of 0.25 this is -1440, and
        // adding 90 * 16 starts the arc at 0. The 270° span leaves a quarter open.
        const int start = static_cast<int>(std::lround(-m_spin->value() * 360.0 * 16.0));
        painter.drawArc(ring, start + 90 * 16, 270 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawRoundedRect(QRectF(21, 21, 6, 6), 1, 1);
    }

private:
    std::shared_ptr<ViewEnvironment> m_environment;
    Motion* m_spin;
    bool m_refreshing = false;
};

// The particle orbit behind the power button, a layer that repaints on the orbit's frames alone.
// Its halo does not move with the phase and is kept; a frame copies it and stamps the dots over
// it once, and the repaints that the other instruments cause between two frames copy the frame.
// A rendering for anything but the screen (a picture of the home) shows the orbit at the moment
// it is asked for rather than at its latest frame.
class ConnectionPanel::OrbitLayer final : public PaintedLayer<ParticleOrbit> {
public:
    OrbitLayer(std::function<double()> phaseNow, QWidget* parent)
        : PaintedLayer<ParticleOrbit>(ParticleOrbit({}), kOrbitKey, parent), m_phaseNow(std::move(phaseNow)) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        const ParticleOrbit& orbit = painter();
        const ParticleOrbit::Inputs& inputs = orbit.inputs();
        const QSizeF box(size());
        QPainter canvas(this);
        QBackingStore* screen = window()->backingStore();
        // The target counts as the screen only if the painter's device is the one behind the
        // window's backing store. Any other rendering takes the phase of this moment, paints the
        // orbit directly and leaves the kept halo and frame untouched.
        if (screen == nullptr || canvas.paintEngine() == nullptr || canvas.paintEngine()->paintDevice() != screen->paintDevice()) {
            ParticleOrbit::Inputs now = inputs;
            now.phase = m_phaseNow();
            ParticleOrbit(now).paint(canvas, box);
            return;
        }
        // The key holds the connection and the particle colour but not the phase, so the halo
        // carries over from one frame to the next.
        const QImage& halo = m_halo.image(canvas, size(), {inputs.connected, orbit.particleColor().rgba()},
                                          [&](QPainter& drawn) { orbit.paintHalo(drawn, box); });
        const FrameKey key{inputs.phase, inputs.connected, inputs.color.rgba()};
        // Size and pixel ratio are compared besides the key, because a resize or a move to a
        // screen of another density changes the halo while phase and colour stay the same.
        if (m_frameKey != key || m_frame.size() != halo.size() || m_frame.devicePixelRatio() != halo.devicePixelRatio()) {
            // QImage shares its pixels until one copy is written to. Opening a painter on m_frame
            // detaches it, so the dots land in the frame and the kept halo stays without them.
            m_frame = halo;
            if (!m_frame.isNull()) {
                QPainter dots(&m_frame);
                orbit.paintDots(dots, box);
            }
            m_frameKey = key;
        }
        // Copies only the region asked for, which keeps repaints caused by neighbouring
        // instruments cheap.
        paint_cache::blit(canvas, event->region(), m_frame);
    }

private:
    using FrameKey = std::tuple<double, bool, QRgb>;

    std::function<double()> m_phaseNow;
    PaintCache<std::tuple<bool, QRgb>> m_halo;
    QImage m_frame;
    // Empty before the first frame, and an empty optional differs from every key, so that frame is
    // always drawn.
    std::optional<FrameKey> m_frameKey;
};

int homeUpdateSlotHeight(const QFont& ambient, double textScale) {
    QFont caption = ambient;
    // Qt accepts only positive pixel sizes, hence the floor of 1 for very small text scales.
    caption.setPixelSize(std::max(1, static_cast<int>(std::lround(12.0 * textScale))));
    // Measured on a fixed sample rather than the current caption, so the slot has the same height
    // with another caption or none.
    const double text = QFontMetricsF(caption).boundingRect(QStringLiteral("Обновить приложение")).height();
    // A text 15 px high would need 31, so the slot stays at 44; it begins to grow once the text is
    // higher than 28.
    return std::max(static_cast<int>(std::ceil(text)) + 16, 44);
}

ConnectionPanel::ConnectionPanel(QuilHomeState& state, TargetPlatform platform, QuilHaptics haptics,
                                 std::vector<QuickActionTile*> quickActions, QWidget* parent)
    : QWidget(parent), m_state(state), m_platform(platform), m_haptics(std::move(haptics)) {
    setObjectName(QString::fromLatin1(kKey));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader();
    buildMiddle(std::move(quickActions));
    buildFooter();
    // Has to come last: it writes to widgets from all three builders.
    rebuild();
}

ConnectionPanel::~ConnectionPanel() = default;

void ConnectionPanel::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QString::fromLatin1(kStatusHeaderKey));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_icon = new StatusIcon(header);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addSpacing(12);
    auto* words = new QVBoxLayout;
    words->setSpacing(4);
    words->setContentsMargins(0, 0, 0, 0);
    auto* caption = styledLabel(home_text::caption(), header);
    caption->setText(kStatusCaption);
    m_sentence = styledLabel(home_text::status(), header);
    m_sentence->setObjectName(QString::fromLatin1(kStatusSentenceKey));
    // The equal stretches above and below keep the two lines vertically centred beside the icon.
    words->addStretch(1);
    words->addWidget(caption);
    words->addWidget(m_sentence);
    words->addStretch(1);
    row->addLayout(words, 1);
    m_errors = new ErrorButton(header);
    connect(m_errors, &QAbstractButton::clicked, this, [this] { spawn(m_state.showErrors()); });
    m_errorSpace = new QWidget(header);
    m_errorSpace->setObjectName(QString::fromLatin1(kErrorSpaceKey));
    // A blank widget as large as the error button. rebuild shows exactly one of the two, so the
    // refresh button and the sentence stay where they are when errors appear or clear.
    m_errorSpace->setFixedSize(kButtonSide, kButtonSide);
    row->addWidget(m_errors);
    row->addWidget(m_errorSpace);
    m_refresh = new RefreshButton(m_state.environmentHandle(), header);
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { spawn(m_state.refreshSubscription()); });
    row->addWidget(m_refresh);
    layout()->addWidget(header);
}

void ConnectionPanel::buildMiddle(std::vector<QuickActionTile*> quickActions) {
    auto environment = m_state.environmentHandle();
    m_middleArea = new QScrollArea(this);
    m_middleArea->setFrameShape(QFrame::NoFrame);
    m_middleArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content's size comes from arrangeMiddle; a resizable widget would be stretched by the
    // scroll area instead.
    m_middleArea->setWidgetResizable(false);
    m_middleArea->viewport()->setAutoFillBackground(false);
    m_middleArea->setAutoFillBackground(false);
    m_middleArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    setThinScrollBar(m_middleArea);
    m_middleContent = new QWidget;
    m_middleContent->setObjectName(QString::fromLatin1(kMiddleKey));
    m_middleArea->setWidget(m_middleContent);
    // QScrollArea::setWidget switches the background fill on for the widget it receives, so this
    // must follow that call for the page behind to show through.
    m_middleContent->setAutoFillBackground(false);
    // The viewport can change size without the panel doing so, for instance when the header grows,
    // and the panel's own resizeEvent would miss that.
    m_middleArea->viewport()->installEventFilter(this);
    layout()->addWidget(m_middleArea);
    // The middle takes all the spare height, while the header and the footer keep their own.
    static_cast<QVBoxLayout*>(layout())->setStretchFactor(m_middleArea, 1);

    // The timer group, inside the transport wheel trigger.
    m_timerGroup = new QWidget;
    m_timerGroup->setObjectName(QString::fromLatin1(kTimerGroupKey));
    auto* timerColumn = new QVBoxLayout(m_timerGroup);
    timerColumn->setContentsMargins(0, 0, 0, 0);
    timerColumn->setSpacing(4);
    m_timerCaption = styledLabel(home_text::caption(), m_timerGroup);
    m_timerCaption->setText(kTimerCaption);
    m_timerCaption->setAlignment(Qt::AlignHCenter);
    m_timer = new RollingSessionTimer(environment, {});
    auto* merid = new MeridTimer(environment, m_state.inputs().access, m_timer, m_timerGroup);
    timerColumn->addWidget(m_timerCaption);
    timerColumn->addWidget(merid, 1);
    m_trigger = new TransportWheelTrigger(environment, {}, m_timerGroup, m_middleContent);

    if (m_platform != TargetPlatform::macOS && !quickActions.empty()) {
        m_quickRow = new QWidget(m_middleContent);
        m_quickRow->setObjectName(QString::fromLatin1(kQuickActionsKey));
        auto* row = new QHBoxLayout(m_quickRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        for (QuickActionTile* tile : quickActions) {
            QSizePolicy policy = tile->sizePolicy();
            // Ignoring the tiles' preferred widths and giving them equal stretch makes them
            // equally wide, whatever their texts.
            policy.setHorizontalPolicy(QSizePolicy::Ignored);
            tile->setSizePolicy(policy);
            row->addWidget(tile, 1);
        }
    } else {
        for (QuickActionTile* tile : quickActions) {
            // The panel takes the tiles over, so those it does not show are deleted here.
            // m_quickRow is not created in this branch, which is why arrangeMiddle tests it.
            delete tile;
        }
    }

    // The power button area.
    m_area = new QWidget(m_middleContent);
    m_area->setObjectName(QString::fromLatin1(kAreaKey));
    // Two nested boxes: m_area keeps the full square and m_scaled shrinks and grows inside it, so
    // the animation does not disturb the rest of the column. The orbit is created before the
    // button and therefore lies behind it.
    m_scaled = new QWidget(m_area);
    m_scaled->setObjectName(QString::fromLatin1(kScaleKey));
    m_orbit = new OrbitLayer([this] { return m_state.orbitPhase(); }, m_scaled);
    m_power = new ConnectionPowerButton(environment, m_haptics, {}, m_scaled);
    m_scale = new Motion(environment->motionDriver(), kGrowDuration, 0.0, this);
    // A frame of the grow animation only places the contents of m_area again.
    connect(m_scale, &Motion::changed, this, &ConnectionPanel::placeScaled);
    connect(&m_state.orbit(), &Motion::changed, this, [this] {
        // Starts from the layer's present inputs and replaces the phase alone, so the connection
        // and the colour set by the latest rebuild survive.
        ParticleOrbit::Inputs inputs = m_orbit->painter().inputs();
        inputs.phase = m_state.orbitPhase();
        // A new phase moves the rings alone: the power button, which lies in the clear centre but
        // for its widgets' corners, is left alone.
        const QRegion rings = QRegion(m_orbit->rect()) - ParticleOrbit::clearCentre(QSizeF(m_orbit->size()));
        m_orbit->setPainter(ParticleOrbit(inputs), rings);
    });

    // The no-modes notice.
    m_noticeBox = new QWidget(m_middleContent);
    m_noticeBox->setObjectName(QString::fromLatin1(kNoticeKey));
    auto* notice = new QVBoxLayout(m_noticeBox);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->setSpacing(10);
    m_notice = styledLabel(home_text::notice(), m_noticeBox);
    m_notice->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_notice->setWordWrap(true);
    notice->addWidget(m_notice);
    m_retry = new QPushButton(kRetryLoading, m_noticeBox);
    m_retry->setObjectName(QString::fromLatin1(kRetryKey));
    connect(m_retry, &QPushButton::clicked, this, [this] { spawn(m_state.refreshSubscription()); });
    notice->addWidget(m_retry, 0, Qt::AlignHCenter);
    notice->addStretch(1);
}

void ConnectionPanel::buildFooter() {
    auto environment = m_state.environmentHandle();
    m_smart = new SmartVpnControl(environment, m_haptics, {}, this);
    auto* smartRow = new QHBoxLayout;
    smartRow->setContentsMargins(0, 8, 0, 4);
    smartRow->addStretch(1);
    smartRow->addWidget(m_smart);
    smartRow->addStretch(1);
    static_cast<QVBoxLayout*>(layout())->addLayout(smartRow);

    m_updateSlot = new QWidget(this);
    // rebuild fixes this slot's height and hides only the button inside, so the column does not
    // shift as an update notice comes and goes.
    m_updateSlot->setObjectName(QString::fromLatin1(kUpdateSlotKey));
    auto* slotLayout = new QHBoxLayout(m_updateSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_updateButton = new QPushButton(m_updateSlot);
    m_updateButton->setObjectName(QString::fromLatin1(kUpdateButtonKey));
    setButtonVariant(m_updateButton, ButtonVariant::text);
    m_updateButton->setMinimumHeight(44);
    m_updateButton->setIcon(homeSymbolIcon(HomeSymbol::update, QColor::fromRgba(colors::kText), 16));
    m_updateButton->setIconSize(QSize(16, 16));
    m_updateButton->setStyleSheet(QStringLiteral("QPushButton { color: #F6F4F4; }"));
    connect(m_updateButton, &QPushButton::clicked, this, [this] { spawn(m_state.showNativeUpdatePage()); });
    slotLayout->addWidget(m_updateButton, 0, Qt::AlignCenter);
    layout()->addWidget(m_updateSlot);

    m_footer = new QLabel(this);
    m_footer->setObjectName(QString::fromLatin1(kFooterKey));
    m_footer->setAlignment(Qt::AlignCenter);
    // Plain text keeps the label from interpreting the version string as markup.
    m_footer->setTextFormat(Qt::PlainText);
    // Cut to the panel rather than widening it.
    m_footer->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette grey = m_footer->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgba(colors::kSecondaryText));
    m_footer->setPalette(grey);
    layout()->addWidget(m_footer);
}

QWidget* ConnectionPanel::errorButton() const {
    // Asks isHidden rather than isVisible, so the answer depends on the error entries and not on
    // whether the window is on screen yet.
    return m_errors->isHidden() ? nullptr : m_errors;
}

int ConnectionPanel::errorBadge() const {
    return std::max(m_errors->active(), 0);
}

QWidget* ConnectionPanel::refreshButton() const {
    return m_refresh;
}

double ConnectionPanel::animationScale() const {
    // Maps the motion's 0..1 onto kIdleScale..1, so a value of 0 still leaves the button at its
    // idle size and 1 gives the full square.
    return kIdleScale + (1.0 - kIdleScale) * m_scale->value();
}

// The steps at the end depend on their order. fitTexts needs the fonts and full texts set before
// it, arrangeMiddle ends in placeScaled and so wants the scale that syncScale has just updated,
// and rebuildTimer reads the metrics that arrangeMiddle stores in m_middle.
void ConnectionPanel::rebuild() {
    ++m_builds;
    QuilController& controller = *m_state.inputs().controller;
    const ConnectionView view = ConnectionView::of(controller);
    const double textScale = m_state.environment().textScale();
    const bool animate = m_state.idleForeground();

    // Status header.
    m_icon->setConnected(view.connected);
    applyStyle(m_sentence, home_text::status().scaled(textScale));
    m_sentence->setText(quil::statusSentence(controller.state()));
    const HomeErrorCenter& centre = m_state.errorCenter();
    m_errors->setHidden(centre.isEmpty());
    m_errorSpace->setHidden(!centre.isEmpty());
    m_errors->setActive(centre.activeCount());
    m_refresh->setRefreshing(controller.refreshingModes());
    // Stays enabled during a refresh even if nothing can be selected then, so the button can be
    // pressed while it offers to cancel.
    m_refresh->setEnabled(controller.refreshingModes() || controller.canSelect());

    // The timer's trigger.
    TransportWheelTriggerInputs trigger;
    trigger.quality = m_state.inputs().quality;
    // The mode in use comes first; the selection counts only while none is active.
    trigger.mode = controller.activeMode() ? controller.activeMode() : controller.selected();
    trigger.choices = offeredTransportChoices(controller.connectableTransports(), controller.availableTransportIds());
    trigger.currentTransportId = controller.currentTransportId();
    // Without a current transport the manually chosen one is shown as current, and if there is
    // none either the field stays empty.
    if (!trigger.currentTransportId) {
        trigger.currentTransportId = controller.manualTransport();
    }
    // Captures the controller's handle and not the panel, so a choice made later does not reach
    // through this widget.
    trigger.onSelected = [controller = m_state.inputs().controller](const TransportWheelChoice& choice) {
        spawn(controller->selectTransport(choice.id));
    };
    trigger.enabled = false;
    trigger.automatic = controller.automaticTransportSelection();
    m_trigger->setInputs(std::move(trigger));

    // The orbit and the power button.
    ParticleOrbit::Inputs orbit;
    orbit.phase = m_state.orbitPhase();
    orbit.connected = view.connected;
    orbit.color = orbitColor(view.smartSelected);
    // No region is passed here, unlike for a new phase: the connection and the colour affect the
    // layer as a whole.
    m_orbit->setPainter(ParticleOrbit(orbit));

    // The notice.
    m_noticeBox->setVisible(view.noModes);
    applyStyle(m_notice, home_text::notice().scaled(textScale));
    // While the controller is busy the notice speaks of loading and the retry button is hidden;
    // both sit in a box that shows only when there are no modes.
    m_notice->setText(controller.busy() ? kModesLoading : kModesMissing);
    m_retry->setVisible(!controller.busy());

    // The Smart switch.
    SmartVpnControlInputs smart;
    smart.selected = view.smartSelected;
    smart.animate = animate;
    // If the switch may not be used, onChanged stays empty and no callback reaches the controller.
    if (smartSwitchEnabled(controller)) {
        smart.onChanged = [controller = m_state.inputs().controller](bool on) { setSmart(*controller, on); };
    }
    m_smart->setInputs(std::move(smart));

    // Update slot and footer.
    m_updateSlot->setFixedHeight(homeUpdateSlotHeight(font(), textScale));
    QFont slotFont = font();
    // The same formula as in homeUpdateSlotHeight, so the slot is measured for the font the button
    // uses. A text scale of 1.3 gives 15.6, rounded to 16 px. The two have to change together.
    slotFont.setPixelSize(std::max(1, static_cast<int>(std::lround(12.0 * textScale))));
    m_updateButton->setFont(slotFont);
    const auto caption = m_state.updateStatus();
    // The full caption is kept apart from what the button shows: fitTexts cuts its copy to the
    // width, while the accessible name stays whole. The footer's text is treated alike.
    m_updateCaption = caption.value_or(QString());
    m_updateButton->setAccessibleName(m_updateCaption);
    m_updateButton->setHidden(!caption);
    const QString version = m_state.displayVersion();
    QFont small = font();
    small.setPixelSize(std::max(1, static_cast<int>(std::lround(11.0 * textScale))));
    m_footer->setFont(small);
    m_footerText = version.isEmpty() ? QString() : QStringLiteral("Версия: ") + version;
    m_footer->setAccessibleName(m_footerText);
    m_footer->setHidden(version.isEmpty());
    fitTexts();

    syncScale(!m_state.environment().animationsDisabled());
    arrangeMiddle();
    rebuildTimer();
}

// Separate from rebuild so that arrangeMiddle can refresh the timer alone when the space calls for
// another font size.
void ConnectionPanel::rebuildTimer() {
    ++m_timerBuilds;
    const QuilController& controller = *m_state.inputs().controller;
    const bool connected = controller.state() == TunnelState::connected;
    const double textScale = m_state.environment().textScale();
    SessionTimerInputs inputs;
    // elapsed is filled only for a connected tunnel whose start time is known; otherwise it keeps
    // its default.
    if (connected && controller.connectedAt()) {
        inputs.elapsed = std::chrono::duration_cast<Duration>(m_state.clock().now() - *controller.connectedAt());
    }
    inputs.connected = connected;
    inputs.animate = m_state.idleForeground();
    inputs.style = home_text::timer(m_middle.timerSize, connected);
    m_timer->setInputs(std::move(inputs));
    applyStyle(m_timerCaption, home_text::caption().scaled(textScale));
    // The cast drops the fraction, so a gap of 4.8 becomes 4.
    static_cast<QVBoxLayout*>(m_timerGroup->layout())->setSpacing(static_cast<int>(m_middle.labelGap));
}

void ConnectionPanel::syncScale(bool animate) {
    const TunnelState state = m_state.inputs().controller->state();
    // Connecting already counts as grown, so the step from connecting to connected starts no
    // second animation.
    const bool grown = state == TunnelState::connected || state == TunnelState::connecting;
    // m_grown is empty before the first call and then equals neither true nor false, so that call
    // always goes on.
    if (m_grown == grown) {
        return;
    }
    const bool first = !m_grown.has_value();
    m_grown = grown;
    const double target = grown ? 1.0 : 0.0;
    // The first call sets the size directly: a panel opened while connected appears grown instead
    // of growing on arrival.
    if (first || !animate) {
        m_scale->setValue(target);
        return;
    }
    m_scale->animateTo(target, QEasingCurve(QEasingCurve::InOutCubic), grown ? kGrowDuration : kShrinkDuration);
}

void ConnectionPanel::arrangeMiddle() {
    const QuilController& controller = *m_state.inputs().controller;
    const ConnectionView view = ConnectionView::of(controller);
    MiddleColumnInputs inputs;
    inputs.screen = window() != nullptr ? QSizeF(window()->size()) : QSizeF(size());
    inputs.height = m_middleArea->viewport()->height();
    // A panel narrower than the two insets gives 0 rather than a negative width.
    inputs.width = std::max(width() - 2 * kMiddleInset, 0.0);
    inputs.textScale = m_state.environment().textScale();
    inputs.platform = m_platform;
    inputs.noModes = view.noModes;
    inputs.busy = controller.busy();
    // Compared before m_middle is overwritten, because rebuildTimer is worth its cost only for a
    // new font size. A viewport without height has not been laid out yet and does not count as a
    // change.
    const bool timerSizeChanged = inputs.height > 0 && middleColumnMetrics(inputs).timerSize != m_middle.timerSize;
    m_middle = middleColumnMetrics(inputs);

    const double viewportWidth = m_middleArea->viewport()->width();
    // Rounding up keeps fractional heights from cutting off the last row. Content taller than the
    // viewport scrolls.
    m_middleContent->resize(static_cast<int>(viewportWidth), static_cast<int>(std::ceil(m_middle.height)));
    // With a panel and a viewport both 360 wide the column is 336 wide and starts at x = 12.
    const double x = (viewportWidth - inputs.width) / 2.0;
    double y = m_middle.gap;
    m_trigger->setGeometry(QRectF(x, y, inputs.width, m_middle.timerBlock).toAlignedRect());
    y += m_middle.timerBlock + m_middle.gap;
    // Without the row y stays put, and its height goes to the power button's area.
    if (m_quickRow != nullptr) {
        m_quickRow->setGeometry(QRectF(x, y, inputs.width, m_middle.quickActionReserve).toAlignedRect());
        y += m_middle.quickActionReserve;
    }
    // The notice is placed from the bottom edge upwards, and the power button gets what is left
    // between it and y.
    const double noticeTop = m_middle.height - m_middle.noModesReserve;
    const double room = std::max(noticeTop - y, 0.0);
    m_areaSide = std::min(inputs.width, m_middle.dial);
    // With 300 of room and a side of 260 the square starts 20 below y. If the room is smaller than
    // the side it starts at y itself instead of moving up over the rows above.
    const double top = y + std::max((room - m_areaSide) / 2.0, 0.0);
    m_area->setGeometry(QRectF(x + (inputs.width - m_areaSide) / 2.0, top, m_areaSide, m_areaSide).toAlignedRect());
    m_noticeBox->setGeometry(QRectF(x, noticeTop, inputs.width, m_middle.noModesReserve).toAlignedRect());
    // Comes after m_areaSide is set, since the scaled box is worked out from it.
    placeScaled();
    if (timerSizeChanged) {
        rebuildTimer();
    }
}

void ConnectionPanel::placeScaled() {
    const QuilController& controller = *m_state.inputs().controller;
    const ConnectionView view = ConnectionView::of(controller);
    const double scale = animationScale();
    const double side = m_areaSide * scale;
    // Centres the scaled box in the square: a side of 200 at scale 0.9 gives 180, with 10 left on
    // each edge.
    const double offset = (m_areaSide - side) / 2.0;
    // toAlignedRect rounds outwards to whole pixels, so the box can be slightly larger than side;
    // the button is given the exact value as power.size.
    const QRect box = QRectF(offset, offset, side, side).toAlignedRect();
    m_scaled->setGeometry(box);
    m_orbit->setGeometry(0, 0, box.width(), box.height());
    m_power->setGeometry(0, 0, box.width(), box.height());

    const PowerCaption words = powerCaption(controller);
    // The inputs are built from scratch each time, so every field that should survive a frame of
    // the animation has to be set here, not just the size.
    ConnectionPowerButtonInputs power;
    power.size = side;
    power.connected = view.connected;
    power.busy = powerBusy(controller);
    power.caption = words.caption;
    power.semanticLabel = words.semanticLabel;
    // onToggle stays empty while the tunnel cannot be toggled.
    if (controller.canToggle()) {
        power.onToggle = [controller = m_state.inputs().controller] { spawn(controller->toggle()); };
    }
    if (view.manualMode) {
        power.serverName = view.manualMode->name();
    }
    power.accent = powerAccent(view.smartSelected);
    // The minimum shrinks by the same scale as the button; a fixed one could hold a small button
    // at one size while its box goes on changing.
    power.minDiameter = (m_platform == TargetPlatform::macOS ? ConnectionPowerButton::kDesktopMinDiameter
                                                              : ConnectionPowerButton::kOtherMinDiameter) *
                        scale;
    m_power->setInputs(std::move(power));
}

void ConnectionPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangeMiddle();
    fitTexts();
}

void ConnectionPanel::fitTexts() {
    // The caption shares the button with its symbol, the gap after it and the text button's
    // padding on both sides.
    const int captionRoom = width() - m_updateButton->iconSize().width() - 8 - 2 * 12;
    // Cuts from the stored full text and not from what the button shows, so a panel that widens
    // gets the longer text back. At a width of 300 the caption has 300 - 16 - 8 - 24 = 252 px, and
    // a very narrow panel gives 0 instead of a negative width.
    m_updateButton->setText(QFontMetrics(m_updateButton->font())
                                .elidedText(m_updateCaption, Qt::ElideRight, std::max(0, captionRoom)));
    m_footer->setText(QFontMetrics(m_footer->font()).elidedText(m_footerText, Qt::ElideRight, width()));
}

bool ConnectionPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_middleArea->viewport() && event->type() == QEvent::Resize) {
        // Only reacts to the resize and does not consume it; the viewport still handles the event
        // itself.
        arrangeMiddle();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quil
