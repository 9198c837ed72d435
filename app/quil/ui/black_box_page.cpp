/*
 * Shows the diagnostics page as one of two views: a code form while the controller is not
 * activated, and a searchable list of reports once it is. The constructor builds the fixed
 * widgets; rebuild() then copies the controller's state into them, run by the controller's
 * listener, by edits of the search text and by a change of controller. User actions go the other
 * way, as tasks spawned on the controller. Report cards are made anew when the filtered list
 * changes, and eventFilter() watches them and the viewport for a pull at the top, which asks for a
 * refresh.
 */
#include "app/quil/ui/black_box_page.h"

#include "app/core/async/spawn.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextOption>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace quil {

using namespace black_box;

namespace {

const QString kTitle = QStringLiteral("Чёрный ящик");
const QString kRefreshTip = QStringLiteral("Обновить обращения");
const QString kProgressLabel = QStringLiteral("Загрузка чёрного ящика");
const QString kAccessHeading = QStringLiteral("Доступ к диагностике");
const QString kAccessExplanation =
    QStringLiteral("Введите код, чтобы просматривать ошибки и обращения. После обновления приложения код потребуется снова.");
const QString kCodeLabel = QStringLiteral("Код доступа");
const QString kOpen = QStringLiteral("Открыть");
const QString kChecking = QStringLiteral("Проверяем доступ…");
const QString kRetry = QStringLiteral("Повторить");
const QString kNotificationsOn = QStringLiteral("Уведомления включены");
const QString kNotificationsOff = QStringLiteral("Уведомления не подключены");
const QString kNotificationsHint = QStringLiteral(
    "Доставка уведомлений не включена или не разрешена. При закрытом приложении уведомления пока не приходят. "
    "Обращения можно обновлять здесь.");
const QString kCheckNotifications = QStringLiteral("Проверить уведомления");
const QString kJournal = QStringLiteral("Журнал диагностики");
const QString kLoaded = QStringLiteral("Загружено: ");
const QString kHasMore = QStringLiteral(" · есть ещё");
const QString kSearchLabel = QStringLiteral("Поиск в загруженных записях");
const QString kClearSearch = QStringLiteral("Очистить поиск");
const QString kRetryList = QStringLiteral("Повторить загрузку");
const QString kNothingYet = QStringLiteral("Пока нет записей.");
const QString kNothingFound = QStringLiteral("Ничего не найдено. Измените поиск или фильтр.");
const QString kLoadMore = QStringLiteral("Загрузить ещё");

struct ChipSpec {
    const char* value;
    const char* label;
    Glyph glyph;
};
// The value is what goes to setReportKind() and is compared with reportKind(); "all" is handled
// apart, as no filter. The order matters: buildReportsView() fills m_chips in this order and
// rebuildReports() pairs the two by index.
constexpr ChipSpec kChips[] = {
    {"all", "Все", Glyph::inbox},
    {"feedback", "Обращения", Glyph::speechBubble},
    {"error", "Ошибки", Glyph::bug},
    {"server", "Серверы", Glyph::serverRack},
};

QColor rgb(QRgb value) {
    // fromRgba keeps the alpha of the value, which QColor's plain QRgb constructor would drop.
    return QColor::fromRgba(value);
}

QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(icon.pixmap(QSize(size, size)));
    label->setFixedSize(size, size);
    return label;
}

QPushButton* button(const QString& text, ButtonVariant variant, std::optional<Glyph> glyph, QWidget* parent) {
    const QuilTheme theme = quilTheme();
    auto* result = new QPushButton(text, parent);
    setButtonVariant(result, variant);
    if (glyph) {
        // The icon takes the text colour of its variant; a variant other than filled gets the text
        // button's.
        const QColor color = variant == ButtonVariant::filled ? theme.filledButton.foreground : theme.textButton.foreground;
        result->setIcon(icon(*glyph, color, 20));
        result->setIconSize(QSize(20, 20));
    }
    return result;
}

// The lower-cased text a search runs over.
QString haystack(const BlackBoxReport& report) {
    // Joined into one string, so a query may run across neighbouring fields, such as the platform
    // followed by the version. The lower case matches what query() returns; both sides must stay
    // folded the same way.
    return QStringList{report.title,    report.description, report.reporterName, report.reporterNote,
                       report.platform, report.appVersion,  report.id}
        .join(QLatin1Char(' '))
        .toLower();
}

// Tells assistive technologies that `label`'s text changed and should be read out.
void announce(QLabel* label) {
    // The accessible name is kept up to date even when no assistive technology is running; the
    // alert below is sent just when one is.
    label->setAccessibleName(label->text());
    if (QAccessible::isActive()) {
        QAccessibleEvent event(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

// Lays its items out in rows, starting a new row when the next item would not fit: the kind
// chips keep their whole labels in a narrow window.
class FlowLayout final : public QLayout {
public:
    FlowLayout(int spacing, QWidget* parent) : QLayout(parent), m_gap(spacing) { setContentsMargins(0, 0, 0, 0); }
    ~FlowLayout() override {
        // A layout owns its items, so they are taken out and deleted here until takeAt() returns
        // null. The widgets behind them belong to their parent widget and are not deleted by this.
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }

    void addItem(QLayoutItem* item) override { m_items.push_back(item); }
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? m_items[static_cast<std::size_t>(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) {
            return nullptr;
        }
        QLayoutItem* item = m_items[static_cast<std::size_t>(index)];
        m_items.erase(m_items.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the same placement that setGeometry() performs, so the height promised for a
    // width is the height used at that width.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    // The largest single item, not the sum, so the row may shrink until one chip stands on each
    // line. sizeHint() returns the same, and the real height comes from heightForWidth().
    QSize minimumSize() const override {
        QSize size;
        for (const QLayoutItem* item : m_items) {
            size = size.expandedTo(item->minimumSize());
        }
        return size;
    }

private:
    // Walks the items left to right and returns the height used, moving them when `place` is set.
    // In a width of 200 with gap 8, items 80 and 100 wide share the first row (88 + 100 = 188),
    // and a third of 60 would end at 256, so it starts the next row.
    int arrange(const QRect& rect, bool place) const {
        int x = rect.x();
        int y = rect.y();
        int rowHeight = 0;
        for (QLayoutItem* item : m_items) {
            // Hidden widgets count as empty: they take neither room nor a gap.
            if (item->isEmpty()) {
                continue;
            }
            const QSize hint = item->sizeHint();
            // The first test keeps an item wider than the whole row at the row's start instead of
            // leaving a blank row above it. QRect::right() is x + width - 1, hence the + 1.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += rowHeight + m_gap;
                rowHeight = 0;
            }
            if (place) {
                item->setGeometry(QRect(QPoint(x, y), hint));
            }
            x += hint.width() + m_gap;
            rowHeight = std::max(rowHeight, hint.height());
        }
        // Measured from the top of the rectangle, with no gap after the last row; without items it
        // is 0.
        return y + rowHeight - rect.y();
    }

    int m_gap;
    std::vector<QLayoutItem*> m_items;
};

// A rounded surface with one column of content.
class Surface : public QWidget {
public:
    explicit Surface(QWidget* parent) : QWidget(parent) {
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(16, 16, 16, 16);
        m_column->setSpacing(8);
    }
    QVBoxLayout* column() const { return m_column; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(rgb(colors::kOutline), 1));
        painter.setBrush(rgb(colors::kSurface));
        // The half-pixel inset centres the 1 px outline on the pixels of the border, so it is
        // neither blurred nor cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }

    QVBoxLayout* m_column;
};

// A text of at most `lines` lines, the last one cut with an ellipsis.
class ClampedText final : public QWidget {
public:
    ClampedText(const QString& text, const TextStyle& style, const QColor& color, int lines, QWidget* parent)
        : QWidget(parent), m_text(text), m_color(color), m_lines(lines) {
        setFont(style.font());
        setAccessibleName(text);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    const QString& text() const { return m_text; }
    bool hasHeightForWidth() const override { return true; }
    // Line spacing can be fractional; rounding down could cut off the bottom of the last line.
    int heightForWidth(int width) const override { return static_cast<int>(std::ceil(lay(width).height)); }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override { return {40, heightForWidth(40)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(m_color);
        painter.setFont(font());
        const Laid laid = lay(width());
        double y = 0;
        const QFontMetricsF metrics(font());
        for (const QString& line : laid.lines) {
            // drawText() takes the baseline, not the top of the line, so the ascent is added.
            painter.drawText(QPointF(0, y + metrics.ascent()), line);
            y += metrics.lineSpacing();
        }
    }

private:
    struct Laid {
        QStringList lines;
        double height = 0;
    };

    // Breaks the text into at most m_lines lines for a width. Both heightForWidth() and
    // paintEvent() go through here, so the measured height and the drawn lines agree.
    Laid lay(int width) const {
        Laid laid;
        const QFontMetricsF metrics(font());
        QString text = m_text;
        // One character for one character, so the positions reported by the layout index this copy
        // correctly. Line breaks of the author's would otherwise end up inside a drawn line.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(text, font());
        // A word longer than the line (an id, a link) breaks rather than running out of sight.
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        while (laid.lines.size() < m_lines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) {
                break;
            }
            // A widget not laid out yet can have width 0; a line still gets at least 1 px.
            line.setLineWidth(std::max(1, width));
            if (laid.lines.size() == m_lines - 1) {
                // The last permitted line receives all the text that is left, not just what the
                // layout put on it, so that the cut shows as an ellipsis. If the rest fits the
                // width, elidedText() returns it unchanged.
                laid.lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, std::max(1, width));
            } else {
                // Trimmed because a wrapped line keeps the space it was broken at.
                laid.lines << text.mid(line.textStart(), line.textLength()).trimmed();
            }
        }
        layout.endLayout();
        // An empty text still takes the height of one line.
        laid.height = std::max<qsizetype>(1, laid.lines.size()) * metrics.lineSpacing();
        return laid;
    }

    QString m_text;
    QColor m_color;
    int m_lines;
};

// One listed report; a click or Enter taps it.
class ReportCard final : public Surface {
public:
    ReportCard(const BlackBoxReport& report, std::function<void(QString)> tapped, QWidget* parent)
        : Surface(parent), m_id(report.id), m_tapped(std::move(tapped)) {
        const QuilTheme theme = quilTheme();
        setObjectName(QStringLiteral("black-box-report"));
        setProperty("reportId", report.id);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(report.title);
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        m_column->addLayout(row);
        auto* kind = iconLabel(kindIcon(reportKind(report), rgb(kAccent), 24), 24, this);
        kind->setObjectName(QStringLiteral("kind-icon"));
        kind->setProperty("glyph", static_cast<int>(kindGlyph(reportKind(report))));
        row->addWidget(kind, 0, Qt::AlignTop);
        auto* body = new QVBoxLayout();
        body->setSpacing(6);
        row->addLayout(body, 1);
        auto* title = new ClampedText(report.title, weighted(theme.titleMedium, 600), rgb(colors::kText), 2, this);
        title->setObjectName(QStringLiteral("report-title"));
        body->addWidget(title);
        // create() may give null, and then the card has no reporter row; an empty description
        // below is left out the same way.
        if (auto* reporter = Reporter::create(report, nullptr, this)) {
            body->addWidget(reporter);
        }
        body->addWidget(new KindTag(report, this), 0, Qt::AlignLeft);
        if (!report.description.isEmpty()) {
            auto* description = new ClampedText(report.description, theme.bodyMedium, rgb(colors::kText), 2, this);
            description->setObjectName(QStringLiteral("report-description"));
            body->addWidget(description);
        }
        auto* meta = plainLabel(metadata(report), theme.bodySmall, rgb(kMuted), this);
        meta->setObjectName(QStringLiteral("report-metadata"));
        body->addWidget(meta);
        row->addWidget(iconLabel(icon(Glyph::chevronRight, rgb(kMuted), 20), 20, this), 0, Qt::AlignVCenter);
    }

    const QString& id() const { return m_id; }
    void tap() { m_tapped(m_id); }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            // Global coordinates, because the card itself can move under the pointer when the list
            // scrolls, which would distort a distance measured inside the card.
            m_pressedAt = event->globalPosition().toPoint();
        }
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A press that moved is a drag (a pull of the list), not a tap.
        if (event->button() == Qt::LeftButton && m_pressedAt && rect().contains(event->position().toPoint()) &&
            (event->globalPosition().toPoint() - *m_pressedAt).manhattanLength() < QApplication::startDragDistance()) {
            tap();
        }
        // Cleared on any release, so a later release without its own left press cannot count as a
        // tap.
        m_pressedAt.reset();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Space works as well as both Enter keys; other keys go on to the base class.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            tap();
            return;
        }
        Surface::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        Surface::paintEvent(event);
        if (hasFocus()) {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(rgb(kAccent), 2));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
        }
    }

private:
    QString m_id;
    std::function<void(QString)> m_tapped;
    // Where the left button went down, or empty when no press is under way.
    std::optional<QPoint> m_pressedAt;
};

}  // namespace

QuilBlackBox::QuilBlackBox(std::shared_ptr<BlackBoxController> controller, std::shared_ptr<AppLifecycle> lifecycle,
                           QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)), m_lifecycle(std::move(lifecycle)) {
    setObjectName(QStringLiteral("black-box-page"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildTitleBar());

    // The busy strip keeps its 3 px whether the bar shows or not, so nothing below it moves.
    auto* strip = new QWidget(this);
    strip->setFixedHeight(3);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    m_progress = new QProgressBar(strip);
    m_progress->setObjectName(QString::fromLatin1(kProgressKey));
    m_progress->setAccessibleName(kProgressLabel);
    // A range of 0 to 0 makes Qt show a moving busy indicator instead of a percentage, since there
    // is no known amount of work.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(3);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border-radius: 0; } QProgressBar::chunk { border-radius: 0; }"));
    stripLayout->addWidget(m_progress);
    layout->addWidget(strip);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 40px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(QColor::fromRgba(colors::kOutline).name()));
    auto* content = new QWidget(m_scroll);
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(20, 16, 20, 24);
    auto* column = new QWidget(content);
    // The column grows with the window up to this width; beyond it the spare room stays at the
    // sides.
    column->setMaximumWidth(kMostContentWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    m_accessView = buildAccessView();
    m_reportsView = buildReportsView();
    m_accessView->setParent(column);
    m_reportsView->setParent(column);
    columnLayout->addWidget(m_accessView);
    columnLayout->addWidget(m_reportsView);
    // Takes up the spare height, so short content stays at the top.
    columnLayout->addStretch(1);
    centring->addWidget(column, 1);
    m_scroll->setWidget(content);
    layout->addWidget(m_scroll, 1);

    // The viewport catches pulls over the empty parts of the page; the cards get the same filter
    // in rebuildCards().
    m_scroll->viewport()->installEventFilter(this);
    // Any real scrolling starts the wheel count afresh, so turns that merely brought the list to
    // its top do not add up to a pull.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this]() { m_wheelPull = 0; });

    // The lifecycle may be null; the page then reloads and clears the code field on its other
    // occasions alone.
    if (m_lifecycle) {
        m_lifecycleChanges = m_lifecycle->changes().listen([this](AppLifecycleState state) { onLifecycle(state); });
    }
    // These three come last because rebuild() touches the widgets made above. Listening starts
    // before the load, so that no change the load causes is missed, and the page shows the current
    // state in the meantime.
    listen();
    rebuild();
    load();
}

QuilBlackBox::~QuilBlackBox() = default;

QWidget* QuilBlackBox::buildTitleBar() {
    const QuilTheme theme = quilTheme();
    auto* bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 0, 8, 0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("black-box-back"));
    back->setAutoRaise(true);
    back->setIcon(icon(Glyph::arrowBack, theme.colors.onSurface, 24));
    back->setIconSize(QSize(24, 24));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAccessibleName(QStringLiteral("Назад"));
    connect(back, &QToolButton::clicked, this, [this]() {
        // Looked up at the click rather than stored; without a navigator above the page the button
        // does nothing.
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->handleBack();
        }
    });
    row->addWidget(back);
    row->addSpacing(4);
    auto* title = plainLabel(kTitle, theme.titleLarge, theme.colors.onSurface, bar);
    title->setWordWrap(false);
    row->addWidget(title, 1);
    m_refresh = new QToolButton(bar);
    m_refresh->setObjectName(QString::fromLatin1(kRefreshKey));
    m_refresh->setAutoRaise(true);
    m_refresh->setIcon(icon(Glyph::refresh, theme.colors.onSurface, 24));
    m_refresh->setIconSize(QSize(24, 24));
    m_refresh->setToolTip(kRefreshTip);
    m_refresh->setAccessibleName(kRefreshTip);
    connect(m_refresh, &QToolButton::clicked, this, [this]() { spawn(m_controller->refresh().task()); });
    row->addWidget(m_refresh);
    return bar;
}

// Makes the widgets for all states of the form at once: error, code field, waiting text and retry.
// rebuildAccess() decides which of them are visible.
QWidget* QuilBlackBox::buildAccessView() {
    const QuilTheme theme = quilTheme();
    auto* view = new QWidget(this);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(12);
    column->addWidget(iconLabel(icon(Glyph::lock, rgb(kAccent), 48), 48, view), 0, Qt::AlignLeft);
    column->addWidget(plainLabel(kAccessHeading, theme.headlineMedium, theme.colors.onSurface, view));
    column->addWidget(plainLabel(kAccessExplanation, theme.bodyMedium, rgb(kMuted), view));
    m_accessError = plainLabel({}, theme.bodyMedium, rgb(kAccent), view);
    m_accessError->setObjectName(QString::fromLatin1(kAccessErrorKey));
    column->addWidget(m_accessError);
    column->addSpacing(8);

    m_code = new QLineEdit(view);
    m_code->setObjectName(QString::fromLatin1(kCodeKey));
    m_code->setPlaceholderText(kCodeLabel);
    m_code->setAccessibleName(kCodeLabel);
    m_code->setEchoMode(QLineEdit::Password);
    m_code->setMaxLength(4);
    // The pattern accepts fewer than four digits, even none. QLineEdit emits returnPressed just
    // for acceptable input, so Enter reaches activate() with a short code as well, as the button
    // does.
    m_code->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), m_code));
    // Digits only, and nothing the input method may remember or suggest.
    m_code->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                                Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
    m_code->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    m_code->addAction(icon(Glyph::password, rgb(kMuted), 20), QLineEdit::LeadingPosition);
    connect(m_code, &QLineEdit::returnPressed, this, &QuilBlackBox::activate);
    column->addWidget(m_code);

    m_open = button(kOpen, ButtonVariant::filled, Glyph::lockOpen, view);
    m_open->setObjectName(QString::fromLatin1(kOpenKey));
    connect(m_open, &QPushButton::clicked, this, &QuilBlackBox::activate);
    column->addWidget(m_open);

    m_checking = plainLabel(kChecking, theme.bodyMedium, rgb(kMuted), view);
    m_checking->setObjectName(QString::fromLatin1(kCheckingKey));
    column->addWidget(m_checking);

    m_retry = button(kRetry, ButtonVariant::filled, Glyph::refresh, view);
    m_retry->setObjectName(QString::fromLatin1(kRetryKey));
    // Goes through load() again, which repeats the initialization as long as the controller is not
    // loaded.
    connect(m_retry, &QPushButton::clicked, this, &QuilBlackBox::load);
    column->addWidget(m_retry, 0, Qt::AlignLeft);
    return view;
}

// Makes a chip without a label, icon or colours; rebuildReports() sets those, as they depend on
// the selection and the counts. m_reportsView must exist by now, as it is the first parent.
QPushButton* QuilBlackBox::makeChip(const QString& value) {
    auto* chip = new QPushButton(m_reportsView);
    chip->setObjectName(QStringLiteral("black-box-chip-") + value);
    chip->setIconSize(QSize(18, 18));
    chip->setCursor(Qt::PointingHandCursor);
    connect(chip, &QPushButton::clicked, this, [this, value]() { spawn(m_controller->setReportKind(value).task()); });
    return chip;
}

QWidget* QuilBlackBox::buildReportsView() {
    const QuilTheme theme = quilTheme();
    // Stored in the member here, before the constructor assigns the returned pointer, because
    // makeChip() below already uses it.
    m_reportsView = new QWidget(this);
    auto* column = new QVBoxLayout(m_reportsView);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* card = new Surface(m_reportsView);
    card->setObjectName(QString::fromLatin1(kNotificationsKey));
    auto* cardRow = new QHBoxLayout();
    cardRow->setSpacing(12);
    card->column()->addLayout(cardRow);
    m_bell = new QLabel(card);
    m_bell->setFixedSize(24, 24);
    cardRow->addWidget(m_bell, 0, Qt::AlignTop);
    auto* cardText = new QVBoxLayout();
    cardText->setSpacing(6);
    cardRow->addLayout(cardText, 1);
    m_notificationsTitle = plainLabel({}, weighted(theme.bodyMedium, 700), theme.colors.onSurface, card);
    cardText->addWidget(m_notificationsTitle);
    m_notificationsHint = plainLabel(kNotificationsHint, theme.bodySmall, rgb(kMuted), card);
    cardText->addWidget(m_notificationsHint);
    m_notificationsButton = button(kCheckNotifications, ButtonVariant::text, std::nullopt, card);
    m_notificationsButton->setObjectName(QString::fromLatin1(kNotificationsButtonKey));
    connect(m_notificationsButton, &QPushButton::clicked, this,
            [this]() { spawn(m_controller->enableNotifications().task()); });
    cardText->addWidget(m_notificationsButton, 0, Qt::AlignLeft);
    column->addWidget(card);

    column->addSpacing(4);
    column->addWidget(plainLabel(kJournal, theme.titleLarge, theme.colors.onSurface, m_reportsView));
    m_count = plainLabel({}, theme.bodySmall, rgb(kMuted), m_reportsView);
    m_count->setObjectName(QString::fromLatin1(kCountKey));
    column->addWidget(m_count);

    auto* chipRow = new QWidget(m_reportsView);
    QSizePolicy rowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The row's height depends on its width: when the chips wrap onto a second line, the column
    // has to give it more height.
    rowPolicy.setHeightForWidth(true);
    chipRow->setSizePolicy(rowPolicy);
    auto* chips = new FlowLayout(8, chipRow);
    for (const auto& spec : kChips) {
        const QString value = QString::fromLatin1(spec.value);
        QPushButton* chip = makeChip(value);
        chip->setParent(chipRow);
        // Kept in the order of kChips, which rebuildReports() relies on.
        m_chips.emplace_back(value, chip);
        chips->addWidget(chip);
    }
    column->addWidget(chipRow);

    m_search = new QLineEdit(m_reportsView);
    m_search->setObjectName(QString::fromLatin1(kSearchKey));
    m_search->setPlaceholderText(kSearchLabel);
    m_search->setAccessibleName(kSearchLabel);
    m_search->addAction(icon(Glyph::search, rgb(kMuted), 20), QLineEdit::LeadingPosition);
    m_clearSearch = m_search->addAction(icon(Glyph::clear, rgb(kMuted), 20), QLineEdit::TrailingPosition);
    m_clearSearch->setToolTip(kClearSearch);
    m_clearSearch->setText(kClearSearch);
    connect(m_clearSearch, &QAction::triggered, m_search, &QLineEdit::clear);
    // Typing filters the records already loaded and sends no request. The clear action takes the
    // same path, since clearing a non-empty field emits textChanged.
    connect(m_search, &QLineEdit::textChanged, this, &QuilBlackBox::rebuild);
    column->addWidget(m_search);

    m_listError = plainLabel({}, theme.bodyMedium, rgb(kAccent), m_reportsView);
    m_listError->setObjectName(QString::fromLatin1(kListErrorKey));
    column->addWidget(m_listError);
    m_listRetry = button(kRetryList, ButtonVariant::text, Glyph::refresh, m_reportsView);
    m_listRetry->setObjectName(QString::fromLatin1(kListRetryKey));
    connect(m_listRetry, &QPushButton::clicked, this, [this]() { spawn(m_controller->refresh().task()); });
    column->addWidget(m_listRetry, 0, Qt::AlignLeft);

    m_empty = plainLabel({}, theme.bodyMedium, rgb(kMuted), m_reportsView);
    m_empty->setObjectName(QString::fromLatin1(kEmptyKey));
    column->addWidget(m_empty);

    // Stays empty here; rebuildCards() fills it and is the one place that removes cards from it.
    m_cards = new QVBoxLayout();
    m_cards->setSpacing(10);
    column->addLayout(m_cards);

    m_more = button(kLoadMore, ButtonVariant::text, std::nullopt, m_reportsView);
    m_more->setObjectName(QString::fromLatin1(kMoreKey));
    connect(m_more, &QPushButton::clicked, this, [this]() { spawn(m_controller->loadMore().task()); });
    column->addWidget(m_more, 0, Qt::AlignHCenter);
    return m_reportsView;
}

void QuilBlackBox::listen() {
    // The handle is kept as a member so that setController() can drop it before it listens to
    // another controller.
    m_controllerChanges = m_controller->addListener([this]() { rebuild(); });
}

// Moves the page to another controller without rebuilding its fixed widgets. The same controller
// again changes nothing, so a code being typed survives repeated calls.
void QuilBlackBox::setController(std::shared_ptr<BlackBoxController> controller) {
    if (controller == m_controller) {
        return;
    }
    // The old listener goes first, so the former controller can no longer trigger a rebuild.
    m_controllerChanges = {};
    m_controller = std::move(controller);
    m_code->clear();
    // Clearing a non-empty search emits textChanged and so runs rebuild() at once; m_controller
    // must already be the new one. If the search was empty no signal comes, which is why rebuild()
    // is also called below.
    m_search->clear();
    listen();
    rebuild();
    load();
}

void QuilBlackBox::load() {
    // Starts the work and returns at once. The coroutine gets a guarded pointer to the page and
    // its own share of the controller.
    spawn(runLoad(QPointer<QuilBlackBox>(this), m_controller));
}

// Initializes the controller if needed, then refreshes the reports. It is static and takes its
// arguments by value because it may outlast the page: the shared pointer keeps the controller
// alive across the awaits, and the page is reached through `self` alone.
QCoro::Task<void> QuilBlackBox::runLoad(QPointer<QuilBlackBox> self, std::shared_ptr<BlackBoxController> controller) {
    if (!controller->loaded()) {
        const SharedFuture<void> initialization = controller->initialize();
        co_await initialization;
    }
    // While the initialization ran, the page may have been destroyed or given another controller,
    // and setController() starts a load of its own for that one. Without activation there is no
    // list to fetch, so the code form stays.
    if (!self || self->m_controller != controller || !controller->activated()) {
        co_return;
    }
    const SharedFuture<void> refresh = controller->refresh();
    co_await refresh;
}

void QuilBlackBox::activate() {
    // A second Enter or click during a request is dropped, and the typed code stays in the field.
    if (m_controller->busy() || !m_controller->loaded()) {
        return;
    }
    const QString code = m_code->text();
    // Copied first, then wiped before the request starts: the code does not stay in the field
    // whatever the answer is, and after a refusal it has to be typed again.
    m_code->clear();
    m_code->clearFocus();
    spawn(m_controller->activate(code).task());
}

// Coming back to the foreground reloads the reports if this page is the current one. Leaving the
// screen wipes a half-typed code, while a mere loss of focus (inactive) keeps it.
void QuilBlackBox::onLifecycle(AppLifecycleState state) {
    switch (state) {
        case AppLifecycleState::resumed:
            if (RootNavigator::isCurrent(this)) {
                load();
            }
            break;
        case AppLifecycleState::paused:
        case AppLifecycleState::hidden:
            m_code->clear();
            break;
        case AppLifecycleState::inactive:
            break;
    }
}

bool QuilBlackBox::showsAccessView() const {
    return !m_controller->activated();
}

QString QuilBlackBox::query() const {
    // A query of spaces alone becomes empty and so filters nothing; spaces between words are kept
    // and must match.
    return m_search->text().trimmed().toLower();
}

QStringList QuilBlackBox::chipLabels() const {
    QStringList labels;
    for (const auto& [value, chip] : m_chips) {
        labels << chip->text();
    }
    return labels;
}

// Shows or hides the label on each call but sets and announces the text just when it differs, so
// the many rebuilds do not read one message out again and again. Clearing the error empties the
// text, so the same message is announced anew if it returns.
void QuilBlackBox::showError(QLabel* label, const std::optional<QString>& error) {
    const QString text = error.value_or(QString());
    label->setVisible(error.has_value());
    if (label->text() != text) {
        label->setText(text);
        if (error) {
            announce(label);
        }
    }
}

// Brings the page in line with the controller and may be called at any time after construction. It
// refreshes the contents of the visible view alone; the hidden one keeps its old contents until it
// is shown again.
void QuilBlackBox::rebuild() {
    const bool busy = m_controller->busy();
    const bool access = showsAccessView();
    m_progress->setVisible(busy);
    m_refresh->setVisible(!access);
    m_refresh->setEnabled(!busy);
    m_accessView->setVisible(access);
    m_reportsView->setVisible(!access);
    if (access) {
        rebuildAccess();
    } else {
        rebuildReports();
    }
}

// Chooses among three states: not loaded and busy shows the waiting text, not loaded and idle
// shows the retry button, and loaded shows the code field with its button, both disabled while a
// request runs.
void QuilBlackBox::rebuildAccess() {
    const bool busy = m_controller->busy();
    const bool loaded = m_controller->loaded();
    showError(m_accessError, m_controller->error());
    m_code->setVisible(loaded);
    m_code->setEnabled(!busy);
    m_open->setVisible(loaded);
    m_open->setEnabled(!busy);
    m_checking->setVisible(!loaded && busy);
    m_retry->setVisible(!loaded && !busy);
}

// Redraws the report view from top to bottom: notification card, count, chips, errors, filtered
// list, empty text, cards. m_visible has to be filled before the empty text and the cards, which
// both read it.
void QuilBlackBox::rebuildReports() {
    const bool busy = m_controller->busy();
    const QuilTheme theme = quilTheme();
    const auto& reports = m_controller->reports();
    const QString selected = m_controller->reportKind();

    const bool on = m_controller->notificationsEnabled();
    m_bell->setPixmap(icon(on ? Glyph::bellRinging : Glyph::bellOff, rgb(on ? kAccent : kMuted), 24).pixmap(24, 24));
    m_notificationsTitle->setText(on ? kNotificationsOn : kNotificationsOff);
    m_notificationsHint->setVisible(!on);
    m_notificationsButton->setVisible(!on);
    m_notificationsButton->setEnabled(!busy);

    // Counts the loaded records, not the ones that pass the search: 20 records with more to come
    // read "Загружено: 20 · есть ещё".
    m_count->setText(kLoaded + QString::number(reports.size()) + (m_controller->hasMore() ? kHasMore : QString()));

    for (std::size_t n = 0; n < m_chips.size(); ++n) {
        const auto& [value, chip] = m_chips[n];
        const bool isSelected = value == selected;
        // Counted over the loaded records, whatever the search says.
        const auto count = value == QStringLiteral("all")
                               ? reports.size()
                               : static_cast<std::size_t>(std::ranges::count_if(
                                     reports, [&](const BlackBoxReport& report) { return reportKind(report) == value; }));
        QString label = QString::fromUtf8(kChips[n].label);
        // With "all" selected every chip carries its count. With a single kind selected just that
        // chip does: "Ошибки · 7" stands next to a plain "Серверы".
        if (selected == QStringLiteral("all") || isSelected) {
            label += QStringLiteral(" · ") + QString::number(count);
        }
        chip->setText(label);
        chip->setIcon(icon(kChips[n].glyph, rgb(isSelected ? kAccent : kMuted), 18));
        chip->setEnabled(!busy);
        chip->setProperty("selected", isSelected);
        chip->setAccessibleDescription(isSelected ? QStringLiteral("выбрано") : QString());
        const QColor fill = isSelected ? rgb(kErrorTint) : QColor(Qt::transparent);
        // arg() fills the lowest marker left, so the calls have to follow the order %1 to %7. The
        // selected chip's border takes the colour of its fill, so no separate outline shows.
        chip->setStyleSheet(
            QStringLiteral("QPushButton { background-color: rgba(%1, %2, %3, %4); color: %5; border: 1px solid %6;"
                           " border-radius: 8px; padding: 0 12px; min-height: 32px; max-height: 32px;"
                           " font-size: 14px; font-weight: %7; }"
                           "QPushButton:hover { background-color: rgba(246, 244, 244, 20); }"
                           "QPushButton:disabled { color: rgba(246, 244, 244, 97); }")
                .arg(fill.red())
                .arg(fill.green())
                .arg(fill.blue())
                .arg(fill.alpha())
                .arg(theme.colors.onSurface.name(), isSelected ? rgb(kErrorTint).name() : theme.colors.outline.name())
                .arg(isSelected ? 600 : 500));
    }

    m_clearSearch->setVisible(!query().isEmpty());

    // The access form shows this same controller error in its own label; here it comes with a
    // retry button that refreshes the list.
    showError(m_listError, m_controller->error());
    m_listRetry->setVisible(m_controller->error().has_value());
    m_listRetry->setEnabled(!busy);

    const QString needle = query();
    m_visible.clear();
    for (const auto& report : reports) {
        // A record has to pass both the kind and the text. The kind is checked here too, so
        // records of another kind still held by the controller are not listed under the chosen
        // chip.
        if ((selected == QStringLiteral("all") || reportKind(report) == selected) &&
            (needle.isEmpty() || haystack(report).contains(needle))) {
            m_visible.push_back(report);
        }
    }
    // Says that there is nothing yet just when the controller is idle without an error. While it
    // is busy the progress bar speaks, and after a failure the error does. The second case is for
    // records that are loaded but all filtered out.
    if (reports.empty() && !busy && !m_controller->error()) {
        m_empty->setText(kNothingYet);
        m_empty->setVisible(true);
    } else if (!reports.empty() && m_visible.empty()) {
        m_empty->setText(kNothingFound);
        m_empty->setVisible(true);
    } else {
        m_empty->setVisible(false);
    }
    rebuildCards();

    // Depends on the controller alone, so the button stays when the search finds nothing: the next
    // records may hold a match.
    m_more->setVisible(m_controller->hasMore());
    m_more->setEnabled(!busy);
}

void QuilBlackBox::rebuildCards() {
    // Many rebuilds change just the busy state. Keeping the cards for an equal list preserves
    // their keyboard focus and a press under way. The flag lets the first call through, when both
    // lists may still be empty and so equal.
    if (m_cardsBuilt && m_carded == m_visible) {
        return;
    }
    // A card may be in the middle of its own event (a drag that pulled the list, answered at
    // once), so it goes once the event loop is back; until then it is hidden and nameless.
    while (QLayoutItem* item = m_cards->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // The old card lives on until its deferred deletion; without its filter, late events
            // on it no longer reach the page's pull detection.
            old->removeEventFilter(this);
            old->hide();
            old->setObjectName({});
            old->deleteLater();
        }
        // takeAt() hands the item over to the caller, and the item is separate from the widget it
        // held.
        delete item;
    }
    // The cards' callbacks hold a guarded pointer, so a tap that arrives when the page is gone
    // does nothing.
    QPointer<QuilBlackBox> self(this);
    for (const auto& report : m_visible) {
        auto* card = new ReportCard(report, [self](const QString& id) {
            if (self) {
                Q_EMIT self->reportTapped(id);
            }
        }, m_reportsView);
        // A card accepts its mouse presses, so they do not travel on to the viewport; a drag that
        // begins on a card is seen through this filter.
        card->installEventFilter(this);
        m_cards->addWidget(card);
    }
    // Remembered for the comparison at the top of the next call.
    m_carded = m_visible;
    m_cardsBuilt = true;
}

void QuilBlackBox::pulled() {
    // Reset even if the refresh below is skipped, so the next pull has to cover the full distance
    // again.
    m_wheelPull = 0;
    if (m_controller->activated() && !m_controller->busy()) {
        spawn(m_controller->refresh().task());
    }
}

// Watches the viewport and the cards for a pull by wheel or by drag. It consumes no event: each
// path ends in the base class, so scrolling and taps work as usual.
bool QuilBlackBox::eventFilter(QObject* watched, QEvent* event) {
    // The code form has no list to pull.
    if (showsAccessView()) {
        return QWidget::eventFilter(watched, event);
    }
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    switch (event->type()) {
        case QEvent::Wheel: {
            const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
            // A positive delta means turning towards the top. Such turns add up while the list
            // already rests there; a turn the other way, or one made further down, starts the
            // count from zero.
            if (atTop && delta > 0) {
                m_wheelPull += delta;
                if (m_wheelPull >= kPullWheel) {
                    pulled();
                }
            } else {
                m_wheelPull = 0;
            }
            break;
        }
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // A drag counts as a pull just when it begins with the list at its top. Its start is
            // kept in screen coordinates, because events come from different widgets, each with
            // its own origin.
            if (mouse->button() == Qt::LeftButton && atTop) {
                m_dragStart = qRound(mouse->globalPosition().y());
                m_dragPulled = false;
            }
            break;
        }
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (m_dragStart && !m_dragPulled && atTop && qRound(mouse->globalPosition().y()) - *m_dragStart >= kPullDrag) {
                // Set before the call, so the further moves of this drag start no second refresh;
                // the next press at the top clears it.
                m_dragPulled = true;
                pulled();
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            // A release ends the drag whether or not it went far enough; moves without a recorded
            // start are ignored.
            m_dragStart.reset();
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quil
