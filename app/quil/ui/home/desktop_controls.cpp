/*
 * Builds a column with a settings row, a row of quick actions, a transport choice and a scrolled
 * server list, and keeps it in step with a controller. The constructor lays out the lasting parts,
 * subscribes, and then calls refresh(), which the controller's notifications call again. refresh()
 * first copies the transport state into members and then lets the transport and server parts
 * update from them and from the controller. Notifications about quality only rewrite signal
 * levels. Given a builder, the transport choice is a button with a popup menu, otherwise a
 * drop-down. Picks go to the controller and do not mark entries as current here.
 */
#include "app/quil/ui/home/desktop_controls.h"

#include "app/core/async/spawn.h"
#include "app/core/view/paint_cache.h"
#include "app/core/view/text_style.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/ui/home/desktop_server_row.h"
#include "app/quil/ui/home/instruments/transport_signal.h"
#include "app/quil/ui/home/native_server_picker.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <tuple>

namespace quil {

namespace {

// Menu entries and drop-down rows keep this width free even without a level, so labels do not
// shift when a measurement arrives.
constexpr int kSignalSlot = 16;
constexpr int kSignalGap = 12;
constexpr double kTint = 0.14;

QFont textFont(double size, int weight) {
    return TextStyle{.families = {QString::fromLatin1(QuilFonts::kFamily), QString::fromLatin1(QuilFonts::kEmojiFamily)},
                     .size = size,
                     .weight = weight}
        .font();
}

QLabel* caption(const QString& text, double size, int weight, QRgb color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(size, weight));
    // palette() returns a constant reference, so the colour is changed on a copy that is then set
    // back.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(palette);
    return label;
}

// A line across the column in the outline colour, with room above and below it.
class Divider final : public QWidget {
public:
    // With a height of 16 the 1 px line lies at 8, which gives the room on both sides without any
    // layout spacing.
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(16); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, height() / 2, width(), 1), QColor::fromRgba(colors::kOutline));
    }
};

}  // namespace

// The settings entry: a tune icon in the accent, "Настройки" and a chevron.
class DesktopControls::SettingsRow final : public QAbstractButton {
public:
    SettingsRow(std::function<void()> onSettings, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QString::fromLatin1(kSettingsKey));
        setText(kTitle);
        setAccessibleName(kTitle);
        setFocusPolicy(Qt::TabFocus);
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (m_onSettings) {
                // A copy: the action may hand the row a new one.
                const auto action = m_onSettings;
                action();
            }
        });
        // Goes through setAction() so that the enabled state and the cursor are right from the
        // start.
        setAction(std::move(onSettings));
    }

    // Without an action the row is dimmed and does nothing.
    void setAction(std::function<void()> onSettings) {
        m_onSettings = std::move(onSettings);
        // Disabling is what blocks the click: a disabled widget gets no mouse or key input from
        // Qt.
        setEnabled(static_cast<bool>(m_onSettings));
        setCursor(m_onSettings ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }

    QSize sizeHint() const override { return {220, 48}; }

protected:
    // Kept: the aura's frames repaint the row's right end.
    void paintEvent(QPaintEvent* event) override {
        // Keyboard focus gives the stronger wash and wins over hover, while focus gained by a
        // mouse click gives none. The enabled test is needed because m_hovered can still be true
        // when the row is disabled under the pointer.
        double wash = 0.0;
        if (isEnabled() && (m_hovered || (hasFocus() && m_keyboardFocus))) {
            wash = hasFocus() && m_keyboardFocus ? 0.10 : 0.045;
        }
        QPainter painter(this);
        // draw() gets the enabled state and the wash as arguments, and both form the cache's key.
        // Anything else that comes to change the drawing must be added there, or an old picture
        // would be reused.
        m_drawing.paint(painter, event->region(), size(), {isEnabled(), wash},
                        [&](QPainter& drawn) { draw(drawn, isEnabled(), wash); });
    }
    void enterEvent(QEnterEvent* event) override {
        m_hovered = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        m_hovered = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        // Only focus that arrives by Tab or Shift+Tab counts, so a click does not leave the row
        // highlighted.
        m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }

private:
    static inline const QString kTitle = QStringLiteral("Настройки");
    static constexpr double kDisabledOpacity = 0.42;
    std::function<void()> m_onSettings;

    void draw(QPainter& painter, bool enabled, double wash) const {
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        if (!enabled) {
            // The opacity applies to everything painted after it, so icon, title and chevron are
            // dimmed alike.
            painter.setOpacity(kDisabledOpacity);
        }
        if (wash > 0.0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors::withOpacity(Qt::white, wash));
            painter.drawRoundedRect(QRectF(rect()), DesktopServerRow::kRadius,
                                    DesktopServerRow::kRadius);
        }
        const double middle = height() / 2.0;
        paintTune(painter, QRectF(14, middle - 11, 22, 22));
        painter.setFont(textFont(14, 600));
        painter.setPen(QColor::fromRgba(colors::kText));
        // The text stands clear of the icon, which ends at 36, and of the chevron, which begins 28
        // before the right edge. In a row 220 wide it has 132 px.
        painter.drawText(QRectF(48, 0, width() - 48 - 40, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, kTitle);
        QPainterPath chevron;
        chevron.moveTo(width() - 28, middle - 6);
        chevron.lineTo(width() - 22, middle);
        chevron.lineTo(width() - 28, middle + 6);
        painter.setPen(QPen(QColor::fromRgba(colors::kSecondaryText), 2, Qt::SolidLine,
                            Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(chevron);
    }

    // Three slider tracks, each with its knob at another place.
    static void paintTune(QPainter& painter, QRectF box) {
        const QColor accent = QColor::fromRgba(colors::kAccent);
        painter.setPen(QPen(accent, 2, Qt::SolidLine, Qt::RoundCap));
        const double knobs[] = {0.7, 0.3, 0.55};
        for (int i = 0; i < 3; ++i) {
            // The tracks lie at 22, 50 and 78 % of the height, which in a box of 22 is about 4.8,
            // 11 and 17.2.
            const double y = box.top() + box.height() * (0.22 + 0.28 * i);
            painter.drawLine(QPointF(box.left() + 2, y), QPointF(box.right() - 2, y));
            const double x = box.left() + box.width() * knobs[i];
            // The knob is filled with the page's background and drawn after its track, so the line
            // does not run through it.
            painter.setBrush(QColor::fromRgba(colors::kPageBackground));
            painter.drawEllipse(QPointF(x, y), 3.0, 3.0);
        }
    }

    bool m_hovered = false;
    bool m_keyboardFocus = false;
    // Enabled and the wash's level.
    PaintCache<std::tuple<bool, double>> m_drawing;
};

// One entry of the transport menu: the transport label on a tinted background while current.
class DesktopControls::TransportEntry final : public QWidget {
public:
    // The entry handles mouse release and keys itself and reports a pick through onPick, not
    // through the menu action that carries it. The level is set last because it needs the slot
    // built just before.
    TransportEntry(const TransportWheelChoice& choice, bool current, bool enabled, std::optional<int> level,
                   std::function<void()> onPick, QWidget* parent)
        : QWidget(parent), m_current(current), m_onPick(std::move(onPick)) {
        setObjectName(transportKey(choice.id));
        setEnabled(enabled);
        setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
        setAccessibleName(displayLabel(choice));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 9, 14, 9);
        layout->setSpacing(kSignalGap);
        const QRgb color = !enabled ? colors::kSecondaryText : (current ? colors::kAccent : colors::kText);
        m_label = caption(displayLabel(choice), 14, current ? 700 : 500, color, this);
        layout->addWidget(m_label, 1);
        m_slot = new QWidget(this);
        m_slot->setFixedSize(kSignalSlot, TransportSignal::kSize.height());
        layout->addWidget(m_slot, 0, Qt::AlignVCenter);
        setLevel(choice.id, level);
    }

    void setLevel(const QString& id, std::optional<int> level) {
        // The signal is looked up in the slot each time, so there is no pointer of its own to keep
        // valid. No level deletes it, a first level creates it, and later ones only update it.
        auto* signal = m_slot->findChild<TransportSignal*>();
        if (!level) {
            delete signal;
            return;
        }
        if (!signal) {
            signal = new TransportSignal(*level, m_slot);
            signal->setObjectName(qualityKey(id));
            signal->setGeometry(QRect(QPoint(), TransportSignal::kSize));
            // A child added to a parent that is already visible stays hidden until it is shown,
            // which matters when a level arrives while the menu is open.
            signal->show();
        }
        signal->setLevel(*level);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_current && !hasFocus()) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_current ? colors::withOpacity(QColor::fromRgba(colors::kAccent), kTint)
                                   : colors::withOpacity(Qt::white, 0.10));
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 10, 10);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Dragging off the entry before letting go picks nothing.
        if (isEnabled() && rect().contains(event->position().toPoint())) {
            m_onPick();
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            m_onPick();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        // The background depends on the focus, so gaining it here and losing it below both ask for
        // a repaint.
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }

private:
    bool m_current;
    std::function<void()> m_onPick;
    QLabel* m_label;
    QWidget* m_slot;
};

// The drop-down's items: the transport label at 12 px with its quality slot; the current one
// outlined in the accent on a tinted background.
class DesktopControls::TransportItemDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints the whole row without the base class, so the style's own selection look does not
    // appear. The painter is shared with other rows, and save and restore keep the font, pen and
    // translation from leaking into them.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const bool enabled = index.flags().testFlag(Qt::ItemIsEnabled);
        const bool current = index.data(kCurrentRole).toBool();
        const QRectF box = QRectF(option.rect).adjusted(4, 2, -4, -2);
        if (current) {
            painter->setPen(QPen(QColor::fromRgba(colors::kAccent), 1));
            painter->setBrush(colors::withOpacity(QColor::fromRgba(colors::kAccent), kTint));
            painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        } else if (enabled && option.state.testFlag(QStyle::State_MouseOver)) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(colors::withOpacity(Qt::white, 0.045));
            painter->drawRoundedRect(box, 10, 10);
        }
        painter->setFont(textFont(12, current ? 700 : 500));
        painter->setPen(QColor::fromRgba(enabled ? colors::kText : colors::kSecondaryText));
        // The right side gives up 38 px: an inset of 10, the gap of 12 and the signal's 16.
        const QRectF text = box.adjusted(10, 0, -(10 + kSignalGap + kSignalSlot), 0);
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, index.data().toString());
        const int level = index.data(kLevelRole).toInt();
        // A negative level means there is no measurement. A missing role would read as 0 and be
        // painted as a level, so each row has to store -1 explicitly.
        if (level >= 0) {
            painter->translate(box.right() - 10 - kSignalSlot, box.center().y() - TransportSignal::kSize.height() / 2.0);
            TransportSignal::paint(*painter, QSizeF(TransportSignal::kSize), level);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        // Measured in the bold weight of the current row, so the width holds whichever row is
        // current. The 28 is made of the box margins, 4 on each side, and the insets, 10 on each
        // side; with gap and slot that makes 56 beside the text.
        const QFontMetrics metrics(textFont(12, 700));
        return {metrics.horizontalAdvance(index.data().toString()) + 28 + kSignalGap + kSignalSlot, 34};
    }
};

// The button, the menu and the drop-down all take their text from here, so a transport reads the
// same in each.
QString DesktopControls::displayLabel(const TransportWheelChoice& choice) {
    return choice.id == QLatin1String("vless-ws") ? QStringLiteral("VLESS WS / TLS") : choice.label;
}

DesktopControls::DesktopControls(DesktopControlsInputs inputs, QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)) {
    setObjectName(QString::fromLatin1(kKey));
    // Must come before the subscriptions and refresh(), which work on the widgets created here.
    buildStaticParts();
    m_controllerListening = m_inputs.controller->addListener([this] { refresh(); });
    if (m_inputs.quality) {
        m_qualityListening = m_inputs.quality->addListener([this] { refreshQuality(); });
    }
    refresh();
}

// The subscriptions capture this and are ended first, so no notification reaches a widget being
// torn down. The menu's entries capture it as well, so the menu goes while the members still
// exist.
DesktopControls::~DesktopControls() {
    m_controllerListening.cancel();
    m_qualityListening.cancel();
    delete m_menu;
}

void DesktopControls::setOnSettings(std::function<void()> onSettings) {
    m_inputs.onSettings = onSettings;
    m_settingsRow->setAction(std::move(onSettings));
}

bool DesktopControls::settingsEnabled() const {
    return m_settingsRow->isEnabled();
}

void DesktopControls::buildStaticParts() {
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_settingsRow = new SettingsRow(m_inputs.onSettings, this);
    m_layout->addWidget(m_settingsRow);

    m_quickRow = new QWidget(this);
    m_quickRow->setObjectName(QString::fromLatin1(kQuickActionsKey));
    m_quickLayout = new QHBoxLayout(m_quickRow);
    m_quickLayout->setContentsMargins(0, 0, 0, 0);
    m_quickLayout->setSpacing(10);
    // Equal shares whatever each one would like to be.
    const auto share = [this](QWidget* widget) {
        QSizePolicy policy = widget->sizePolicy();
        // Ignored makes the layout disregard the size hint, which leaves the equal stretch factors
        // to decide the widths.
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        widget->setSizePolicy(policy);
        m_quickLayout->addWidget(widget, 1);
    };
    for (QWidget* action : m_inputs.quickActions) {
        share(action);
    }
    // A lasting place for the transport button, which is replaced from time to time. While the
    // slot is hidden the layout gives it no room, and the quick actions share the whole row.
    m_transportSlot = new QWidget(m_quickRow);
    auto* slotLayout = new QVBoxLayout(m_transportSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    share(m_transportSlot);
    // Without quick actions the row never enters the column, so neither it nor its spacing takes
    // any room.
    if (!m_inputs.quickActions.empty()) {
        m_layout->addSpacing(12);
        m_layout->addWidget(m_quickRow);
        m_layout->addSpacing(16);
    } else {
        m_quickRow->hide();
    }

    m_dropDownRow = new QWidget(this);
    auto* dropDownColumn = new QVBoxLayout(m_dropDownRow);
    dropDownColumn->setContentsMargins(0, 0, 0, 0);
    dropDownColumn->setSpacing(0);
    dropDownColumn->addWidget(new Divider(m_dropDownRow));
    auto* dropDownLine = new QHBoxLayout;
    dropDownLine->setSpacing(16);
    dropDownLine->addWidget(caption(QStringLiteral("Транспорт"), 12, 500, colors::kSecondaryText, m_dropDownRow));
    m_dropDown = new QComboBox(m_dropDownRow);
    // refreshDropDown() and refreshQuality() cast the model to this type without checking, so it
    // must not be replaced by another kind.
    m_dropDown->setModel(new QStandardItemModel(m_dropDown));
    m_dropDown->setItemDelegate(new TransportItemDelegate(m_dropDown));
    m_dropDown->setMaximumWidth(kDropDownMaxWidth);
    m_dropDown->setFont(textFont(12, 500));
    m_dropDown->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated is sent for a user's choice only, not when refreshDropDown() sets the index, so a
    // refresh cannot send a pick back to the controller. itemData() reads Qt::UserRole, where the
    // id is stored.
    connect(m_dropDown, &QComboBox::activated, this, [this](int index) {
        pickTransport(m_dropDown->itemData(index).toString());
    });
    dropDownLine->addWidget(m_dropDown, 1);
    dropDownColumn->addLayout(dropDownLine);
    m_layout->addWidget(m_dropDownRow);
    m_dropDownRow->setVisible(false);

    m_layout->addWidget(new Divider(this));
    m_layout->addWidget(caption(QStringLiteral("Серверы"), 20, 700, colors::kText, this));
    m_layout->addSpacing(16);

    m_serverList = new QScrollArea(this);
    m_serverList->setObjectName(QString::fromLatin1(kServerListKey));
    m_serverList->setWidgetResizable(true);
    m_serverList->setFrameShape(QFrame::NoFrame);
    m_serverList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_serverList->viewport()->setAutoFillBackground(false);
    // The only part of the column with a stretch factor, so the list takes the height the others
    // leave.
    m_layout->addWidget(m_serverList, 1);
}

// Empty also when a current id is known but is not among the offered transports; the button then
// shows its plain title.
std::optional<TransportWheelChoice> DesktopControls::currentChoice() const {
    for (const auto& choice : m_offered) {
        if (m_currentId && choice.id == *m_currentId) {
            return choice;
        }
    }
    return std::nullopt;
}

// The order matters: the offered list is built from the available ids, and the members must all be
// set before the two refreshes below read them.
void DesktopControls::refresh() {
    const QuilController& controller = *m_inputs.controller;
    m_available = controller.availableTransportIds();
    m_offered = offeredTransportChoices(controller.connectableTransports(), m_available);
    m_currentId = controller.currentTransportId();
    // The transport in use comes first; the manually chosen one only fills in when there is none.
    if (!m_currentId) {
        m_currentId = controller.manualTransport();
    }
    const auto selected = controller.selected();
    // Being shown and being pickable are separate: with the mode and offers in place but picking
    // not allowed, the control stays visible and greyed.
    m_transportShown = selected && selected->hasManualTransport() && !m_offered.empty();
    m_canPick = controller.canSelectTransport() && !m_available.isEmpty();
    refreshTransport();
    refreshServers();
}

void DesktopControls::refreshTransport() {
    // The button needs a builder and quick actions to stand beside, while the drop-down further
    // down needs the builder to be absent. With a builder but no quick actions, neither is shown.
    const bool withButton = m_inputs.transportButtonBuilder && !m_inputs.quickActions.empty() && m_transportShown;
    m_transportSlot->setVisible(withButton);
    if (m_menu) {
        // Its entries are of the former state; a press opens it afresh.
        m_menu->close();
    }
    if (withButton) {
        const auto current = currentChoice();
        const QString label =
            current ? QStringLiteral("Транспорт · ") + displayLabel(*current) : QStringLiteral("Транспорт");
        // Label and action are fixed when the button is built, so a change in either means a new
        // one. Otherwise the old button stays, and frequent notifications do not replace it under
        // the pointer.
        if (!m_transportButton || label != m_buttonLabel || m_canPick != m_buttonPressable) {
            std::function<void()> onPressed;
            if (m_canPick) {
                // The callback is given to an outside builder and may outlive this widget, so it
                // checks a guarded pointer and does nothing once the widget is gone.
                onPressed = [self = QPointer<DesktopControls>(this)] {
                    if (self) {
                        self->toggleMenu();
                    }
                };
            }
            dropTransportButton();
            m_transportButton = m_inputs.transportButtonBuilder(std::move(onPressed), label);
            m_transportButton->setObjectName(QString::fromLatin1(kTransportPickerKey));
            m_transportButton->setEnabled(m_canPick);
            m_transportSlot->layout()->addWidget(m_transportButton);
            m_buttonLabel = label;
            m_buttonPressable = m_canPick;
        }
    } else {
        dropTransportButton();
    }
    m_dropDownRow->setVisible(!m_inputs.transportButtonBuilder && m_transportShown);
    // isVisible() would be false until the window is first shown, and refresh() already runs in
    // the constructor. isVisibleTo() asks only about the row's own state, so the drop-down is
    // filled in time.
    if (m_dropDownRow->isVisibleTo(this)) {
        refreshDropDown();
    }
}

void DesktopControls::dropTransportButton() {
    if (!m_transportButton) {
        return;
    }
    // Later: the button may be the one whose press is being handled.
    m_transportButton->hide();
    // The old button lives on until the event loop deletes it; without its name, a search by the
    // picker's key finds only the new one.
    m_transportButton->setObjectName(QString());
    m_transportButton->deleteLater();
    m_transportButton = nullptr;
}

void DesktopControls::refreshDropDown() {
    // Clearing and refilling moves the current index several times; the blocker keeps those steps
    // from being reported as changes.
    const QSignalBlocker quiet(m_dropDown);
    auto* model = static_cast<QStandardItemModel*>(m_dropDown->model());
    model->clear();
    int currentIndex = -1;
    for (const auto& choice : m_offered) {
        auto* item = new QStandardItem(displayLabel(choice));
        item->setData(choice.id, Qt::UserRole);
        item->setData(transportKey(choice.id), kKeyRole);
        item->setData(qualityLevel(choice.id).value_or(-1), kLevelRole);
        const bool current = m_currentId && *m_currentId == choice.id;
        item->setData(current, kCurrentRole);
        // A transport that is offered but not available stays in the list, greyed and not
        // selectable.
        item->setEnabled(m_available.contains(choice.id));
        if (current) {
            // Read before the append, the row count is the index the new item will get: with two
            // rows present it becomes row 2.
            currentIndex = model->rowCount();
        }
        model->appendRow(item);
    }
    // A combo box selects the first row by itself when an empty one is filled, so the index is set
    // explicitly. With no current transport in the list it is -1, and nothing is selected.
    m_dropDown->setCurrentIndex(currentIndex);
    m_dropDown->setEnabled(m_canPick);
}

// Unlike refresh(), this leaves an open menu open and changes the signals in place. Entries are
// found by the object name they were given from the same transportKey().
void DesktopControls::refreshQuality() {
    if (m_menu) {
        for (const auto& choice : m_offered) {
            if (auto* entry = m_menu->findChild<TransportEntry*>(transportKey(choice.id))) {
                entry->setLevel(choice.id, qualityLevel(choice.id));
            }
        }
    }
    auto* model = static_cast<QStandardItemModel*>(m_dropDown->model());
    // While the drop-down is not in use its model has no rows and the loop does nothing.
    for (int row = 0; row < model->rowCount(); ++row) {
        QStandardItem* item = model->item(row);
        item->setData(qualityLevel(item->data(Qt::UserRole).toString()).value_or(-1), kLevelRole);
    }
}

std::optional<int> DesktopControls::qualityLevel(const QString& transportId) const {
    if (!m_inputs.quality) {
        return std::nullopt;
    }
    const QuilController& controller = *m_inputs.controller;
    // Measurements belong to a mode, and the active one comes before the selected one, since the
    // two can differ.
    const std::optional<VpnMode> mode = controller.activeMode() ? controller.activeMode() : controller.selected();
    const TransportQualityMap measured = m_inputs.quality->forMode(mode);
    const auto found = measured.find(transportId);
    if (found == measured.end()) {
        return std::nullopt;
    }
    return found->second.level();
}

void DesktopControls::toggleMenu() {
    if (m_menu && m_menu->isVisible()) {
        m_menu->close();
        return;
    }
    openMenu();
}

void DesktopControls::openMenu() {
    // A closed menu may still be waiting for its deferred deletion, so it is removed before the
    // pointer is reused. Deleting a null pointer does nothing.
    delete m_menu;
    m_menu = new QMenu(this);
    m_menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& choice : m_offered) {
        const bool enabled = m_canPick && m_available.contains(choice.id);
        const bool current = m_currentId && *m_currentId == choice.id;
        auto* action = new QWidgetAction(m_menu);
        // Held by value in the callback, because m_offered can be replaced while the menu exists.
        const QString id = choice.id;
        auto* entry = new TransportEntry(choice, current, enabled, qualityLevel(id),
                                         [this, id] {
                                             // Closed first, since the pick may lead to a refresh.
                                             // Delete on close works through the event loop, so
                                             // the entry that owns this callback and its id is
                                             // still alive for the next line.
                                             if (m_menu) {
                                                 m_menu->close();
                                             }
                                             pickTransport(id);
                                         },
                                         m_menu);
        // The action takes ownership of the entry and itself belongs to the menu, so all of them
        // go together.
        action->setDefaultWidget(entry);
        action->setEnabled(enabled);
        m_menu->addAction(action);
    }
    if (m_transportButton) {
        m_menu->popup(m_transportButton->mapToGlobal(QPoint(0, m_transportButton->height() + 6)));
    } else {
        m_menu->popup(mapToGlobal(QPoint()));
    }
}

void DesktopControls::pickTransport(const QString& id) {
    spawn(m_inputs.controller->selectTransport(id));
}

void DesktopControls::pickMode(const QString& id) {
    // Asked again at the moment of the tap, because the row's enabled state dates from the last
    // refresh.
    if (!m_inputs.controller->canSelect()) {
        return;
    }
    spawn(m_inputs.controller->select(id));
}

void DesktopControls::refreshServers() {
    const QuilController& controller = *m_inputs.controller;
    const std::vector<VpnMode> choices =
        NativeServerPicker::choices(controller.visibleModes(), controller.showTechnicalModes());
    QStringList shown;
    for (const VpnMode& mode : choices) {
        // Id, name and origin are what a row's text and place depend on, and the order counts too.
        // A renamed or moved server therefore rebuilds the list, while a new selection only
        // updates the states. Anything else a row comes to show must be added here.
        shown << mode.id() + QLatin1Char('\t') + mode.name() + QLatin1Char('\t') + vpnModeOriginName(mode.origin());
    }
    const bool enabled = controller.canSelect();
    const auto& selectedId = controller.selectedId();
    // The widget test matters on the first run: with no servers both lists are empty and equal,
    // and without it the empty text would never be built.
    if (shown == m_shownServers && m_serverList->widget()) {
        for (auto* row : m_serverList->widget()->findChildren<DesktopServerRow*>()) {
            row->setState(selectedId == row->modeId(), enabled);
        }
        return;
    }
    m_shownServers = shown;
    // Read before the old content is taken out, so that the list can return to the same place
    // after a rebuild.
    const int scrolled = m_serverList->verticalScrollBar()->value();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const auto addRow = [&](const VpnMode& mode) {
        const QString id = mode.id();
        auto* row = new DesktopServerRow(id, mode.name(), [this, id] { pickMode(id); }, content);
        row->setState(selectedId == id, enabled);
        column->addWidget(row);
    };
    bool anyExternal = false;
    for (const VpnMode& mode : choices) {
        // Owned servers come first and the others follow under a heading, each group in the order
        // the picker gave.
        if (mode.origin() == VpnModeOrigin::owned) {
            addRow(mode);
        } else {
            anyExternal = true;
        }
    }
    if (anyExternal) {
        // The gap is wanted only between two groups; without owned servers the heading starts at
        // the top.
        if (column->count() > 0) {
            column->addSpacing(8);
        }
        column->addWidget(caption(QStringLiteral("Другие"), 12, 500, colors::kSecondaryText, content));
        for (const VpnMode& mode : choices) {
            if (mode.origin() == VpnModeOrigin::external) {
                addRow(mode);
            }
        }
    }
    if (choices.empty()) {
        auto* empty = caption(kEmptyText, 14, 400, colors::kSecondaryText, content);
        empty->setWordWrap(true);
        column->addWidget(empty);
    }
    // Takes up the spare height so that a short list stays at the top instead of spreading out.
    column->addStretch(1);
    // Later: the row whose tap is being handled may be among the old ones.
    if (QWidget* old = m_serverList->takeWidget()) {
        old->deleteLater();
    }
    // setWidget() would delete a widget still in place at once, which is why the old one is taken
    // out above. It also turns on the content's background fill, so that is switched off
    // afterwards.
    m_serverList->setWidget(content);
    // The list stands on the panel's background.
    content->setAutoFillBackground(false);
    // The scroll bar keeps the value within its range, so an old position beyond the end of a
    // shorter list does no harm.
    m_serverList->verticalScrollBar()->setValue(scrolled);
}

}  // namespace quil
