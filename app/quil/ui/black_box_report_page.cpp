/*
 * Shows one stored black-box report as a scrollable page with its likely cause, key facts, server
 * checks and a foldable diagnostic tree. ReportDetail listens to the controller and turns its
 * loading flag, error, report and details into a ReportDetailState, which it hands to
 * ReportDetailView::setState. The view answers with signals for going back, reloading and copying,
 * and leaves the work to ReportDetail. It remembers the report and details it last showed and
 * compares each new state with them, so the header, facts and tree are rebuilt when their data
 * differs and not on every notification. The first read starts once the page has been shown and
 * painted, and a copy goes ahead only while the controller still holds what is on screen.
 */
#include "app/quil/ui/black_box_report_page.h"

#include "app/core/container/container.h"
#include "app/core/time/clock_provider.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/core/utils/url_launcher_provider.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/domain/black_box_export.h"
#include "app/quil/domain/black_box_hypothesis.h"
#include "app/quil/ui/black_box_page.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/diagnostic_node.h"
#include "app/quil/ui/report_detail_format.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace quil {

namespace {

using black_box::Glyph;
using report_detail::letWrapWithin;
using report_detail::makeSelectable;
using report_detail::textLabel;
using report_detail::theme;
using report_detail::weighted;

// Upper limit for the page column, and the width at which FactGridLayout works out its size hint.
constexpr int kContentWidth = 700;
// Gap between the columns and also between the rows of the fact grid.
constexpr int kFactSpacing = 14;
constexpr int kPanelPadding = 16;
constexpr int kIconSize = 22;

QLabel* iconLabel(Glyph glyph, QRgb color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(report_detail::glyphPixmap(glyph, color, kIconSize));
    label->setFixedSize(kIconSize, kIconSize);
    return label;
}

QProgressBar* busyBar(const QString& name, int height, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // Equal minimum and maximum put a QProgressBar into its busy mode, which moves without showing
    // a percentage. With the text hidden too, the accessible name is what tells a screen reader
    // what is loading.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(height);
    bar->setAccessibleName(name);
    return bar;
}

QPushButton* outlinedButton(const QString& text, Glyph glyph, QWidget* parent, const char* key) {
    auto* button = new QPushButton(text, parent);
    // The key becomes the object name by way of Latin-1, so it has to stay within that character
    // set.
    button->setObjectName(QString::fromLatin1(key));
    setButtonVariant(button, ButtonVariant::outlined);
    button->setIcon(black_box::icon(glyph, QColor::fromRgba(colors::kAccent), 18));
    // Fixed in both directions keeps the button at its size hint instead of stretching with the
    // column.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// A rounded outlined panel.
class OutlinedPanel final : public QWidget {
public:
    explicit OutlinedPanel(QWidget* parent, double radius = 16.0)
        : QWidget(parent), m_radius(radius) {}

protected:
    // Strokes the outline and fills nothing, so whatever lies behind the panel shows through.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The 1 px pen is centred on the path, so the half pixel inset puts the stroke on whole
        // pixels inside the widget. For a width of 100 the path runs from 0.5 to 99.5 and the
        // stroke covers 0 to 100; without the inset half of it would be clipped.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
        painter.setPen(QPen(QColor::fromRgba(colors::kOutline), 1.0));
        painter.drawPath(shape);
    }

private:
    double m_radius;
};

// A titled panel: the icon in the accent colour and the title in bold above the content, which
// goes into the returned layout.
QVBoxLayout* detailPanel(QWidget* panel, const QString& title, Glyph glyph) {
    // The layout installs itself on the panel, so the panel must not have one yet. Callers append
    // their content below the title row.
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
    column->setSpacing(12);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    head->addWidget(iconLabel(glyph, colors::kAccent, panel));
    head->addWidget(
        textLabel(title, weighted(theme().bodyMedium, 700), colors::kText, panel, "panel-title"),
        1);
    column->addLayout(head);
    return column;
}

// A muted icon and a muted text in one row.
QWidget* detailNotice(Glyph glyph, const QString& text, QWidget* parent, const char* key) {
    auto* notice = new QWidget(parent);
    notice->setObjectName(QString::fromLatin1(key));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Aligned to the top so that the icon stays beside the first line when the text is taller than
    // the icon.
    row->addWidget(iconLabel(glyph, colors::kSecondaryText, notice), 0, Qt::AlignTop);
    row->addWidget(
        textLabel(text, theme().bodyMedium, colors::kSecondaryText, notice, "notice-text"), 1);
    return notice;
}

// A label over a selectable value.
QWidget* factCell(const SummaryFact& fact, const TextStyle& valueStyle, QWidget* parent) {
    auto* cell = new QWidget(parent);
    cell->setObjectName(QStringLiteral("fact"));
    auto* column = new QVBoxLayout(cell);
    // Its height follows its width; a wrapped label's own minimum (two lines) must not hold it.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(
        textLabel(fact.label, theme().bodySmall, colors::kSecondaryText, cell, "fact-label"));
    auto* value = textLabel(fact.value, valueStyle, colors::kText, cell, "fact-value");
    makeSelectable(value);
    // Works together with the unconstrained column above: the value may wrap to the width the grid
    // gives it, and the cell's height then comes from that width.
    letWrapWithin(value);
    column->addWidget(value);
    return cell;
}

// The summary facts in a grid of equal columns 14 apart: two from 300 px wide while the text
// scale keeps 14 under 18, else one.
class FactGridLayout final : public QLayout {
public:
    // The environment may be null; arrange() then uses a text scale of 1.0.
    FactGridLayout(std::shared_ptr<ViewEnvironment> environment, QWidget* parent)
        : QLayout(parent), m_environment(std::move(environment)) {
        setContentsMargins(0, 0, 0, 0);
    }
    ~FactGridLayout() override {
        // QLayout leaves deleting the items to its subclass. The qualified call names this class's
        // takeAt outright, since virtual dispatch goes no deeper during destruction. The cell
        // widgets are not deleted here, they belong to their parent widget.
        while (QLayoutItem* item = FactGridLayout::takeAt(0)) {
            delete item;
        }
    }

    // At scale 1.0 a width of 300 gives two columns and 299 gives one. At 300 wide, scale 1.25
    // makes 17.5 and keeps two columns, while 1.3 makes 18.2 and drops to one.
    static int columnsFor(int width, double textScale) {
        return width >= 300 && 14.0 * textScale < 18.0 ? 2 : 1;
    }

    // Called by addWidget() with a fresh item, which the layout owns from then on.
    void addItem(QLayoutItem* item) override { m_items.push_back(item); }
    int count() const override { return int(m_items.size()); }
    // Qt walks a layout by raising the index until it gets null, so an index out of range has to
    // be answered and not asserted.
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? m_items[std::size_t(index)] : nullptr;
    }
    // Hands ownership of the item to the caller. The null for an index out of range is what ends
    // the loops in the destructor and in clearLayout().
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) {
            return nullptr;
        }
        QLayoutItem* item = m_items[std::size_t(index)];
        m_items.erase(m_items.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the same arithmetic setGeometry() uses, so the height reported and the height
    // laid out agree. The zero height of the rectangle does not matter, as arrange() reads its
    // position and width only.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return {kContentWidth, heightForWidth(kContentWidth)}; }
    // No minimum of its own, so the grid never stops the page from getting narrower; the height it
    // needs comes from heightForWidth().
    QSize minimumSize() const override { return {0, 0}; }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // Walks the items row by row, places them if apply is set, and returns the total height either
    // way. With a width of 700 and two columns a cell is (700 - 14) / 2 = 343 wide and the second
    // column starts at 357. Three items with row heights 40 and 60 move y from 0 to 54 to 128, and
    // the result is 128 - 14 = 114.
    int arrange(const QRect& rect, bool apply) const {
        const int columns =
            columnsFor(rect.width(), m_environment ? m_environment->textScale() : 1.0);
        // Integer division may leave a pixel unused at the right edge: 701 also gives 343. The
        // lower bound of zero keeps a negative width from reaching the items.
        const int cell = std::max(0, (rect.width() - kFactSpacing * (columns - 1)) / columns);
        int y = rect.y();
        for (std::size_t first = 0; first < m_items.size(); first += std::size_t(columns)) {
            int row = 0;
            for (std::size_t i = first; i < std::min(m_items.size(), first + std::size_t(columns));
                 ++i) {
                QLayoutItem* item = m_items[i];
                // The tallest cell sets the row height. Items whose height depends on width are
                // asked at the real cell width, because their size hint assumes another one.
                row = std::max(row, item->hasHeightForWidth() ? item->heightForWidth(cell)
                                                              : item->sizeHint().height());
            }
            // A second pass, since the row height is known only after every cell in the row has
            // been measured. A last row with a single item stops at the end of the list.
            for (std::size_t i = first;
                 apply && i < std::min(m_items.size(), first + std::size_t(columns)); ++i) {
                m_items[i]->setGeometry(
                    QRect(rect.x() + int(i - first) * (cell + kFactSpacing), y, cell, row));
            }
            y += row + kFactSpacing;
        }
        // Every row added a gap after itself, so the last one is taken off again. Without the
        // empty case a grid with no facts would report -14.
        return m_items.empty() ? 0 : y - kFactSpacing - rect.y();
    }

    std::shared_ptr<ViewEnvironment> m_environment;
    std::vector<QLayoutItem*> m_items;
};

// Deletes the widgets along with their items, whereas takeAt() alone would leave them visible in
// the parent. The item leaves the layout before its widget dies. Widgets inside a nested layout
// would not be reached, so use it on layouts that hold widgets directly.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// Raises an accessibility alert for the widget. The event can live on the stack because
// updateAccessibility() does not take ownership of it.
void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

// Resolves the services in one place, so the page itself works from this plain struct and needs no
// container.
ReportDetailServices ReportDetailServices::from(Container& container) {
    return ReportDetailServices{.environment = container.read(viewEnvironmentProvider),
                                .clipboard = container.read(clipboardProvider),
                                .launcher = container.read(urlLauncherProvider),
                                .clock = container.read(clockProvider)};
}

// Sections have to match in number and order, each by tree, id and title. setState() uses the
// answer to skip a rebuild, and copy() uses it to refuse details that are no longer the ones on
// screen.
bool sameDetails(const BlackBoxReportDetails& a, const BlackBoxReportDetails& b) {
    const auto sameSection = [](const BlackBoxSection& x, const BlackBoxSection& y) {
        return x.tree() == y.tree() && x.id() == y.id() && x.title() == y.title();
    };
    return a.report == b.report && a.redacted == b.redacted && a.truncated == b.truncated &&
           std::ranges::equal(a.sections, b.sections, sameSection);
}

ReportDetailView::ReportDetailView(std::shared_ptr<ViewEnvironment> environment,
                                   std::shared_ptr<UrlLauncher> launcher, QWidget* parent)
    : QWidget(parent), m_environment(std::move(environment)), m_launcher(std::move(launcher)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    buildTitleBar(page);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("report-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, which together with the disabled horizontal bar
    // makes long text wrap instead of scrolling sideways.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->addWidget(m_scroll, 1);
    buildContent();
    m_viewport = new DiagnosticViewport(m_scroll, this);
    if (m_environment) {
        // The text scale decides the number of fact columns, so a settings change has to lay the
        // facts out again even if the window keeps its size.
        connect(m_environment.get(), &ViewEnvironment::settingsChanged, this,
                [this] { layOutFacts(); });
    }
    // Starts in the unknown-report state until the owner sends a real one. It has to come after
    // both builders, because setState() touches widgets from each of them.
    setState({});
}

ReportDetailView::~ReportDetailView() = default;

void ReportDetailView::buildTitleBar(QVBoxLayout* page) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("title-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 12, 8);
    row->setSpacing(8);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("back"));
    back->setIcon(black_box::icon(Glyph::arrowBack, QColor::fromRgba(colors::kText)));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAutoRaise(true);
    // The view only reports the click; ReportDetail decides whether the page may be popped.
    connect(back, &QToolButton::clicked, this, &ReportDetailView::backRequested);
    row->addWidget(back);
    m_title = textLabel({}, theme().titleLarge, colors::kText, bar, "title");
    row->addWidget(m_title, 1);
    m_refresh = new QToolButton(bar);
    m_refresh->setObjectName(QStringLiteral("refresh"));
    m_refresh->setIcon(black_box::icon(Glyph::refresh, QColor::fromRgba(colors::kText)));
    m_refresh->setToolTip(QStringLiteral("Обновить диагностику"));
    m_refresh->setAccessibleName(QStringLiteral("Обновить диагностику"));
    m_refresh->setAutoRaise(true);
    connect(m_refresh, &QToolButton::clicked, this, &ReportDetailView::reloadRequested);
    row->addWidget(m_refresh);
    page->addWidget(bar);
}

void ReportDetailView::buildContent() {
    // Created without a parent; setWidget() at the end of this method passes it to the scroll
    // area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("report-content"));
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(20, 8, 20, 32);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(kContentWidth);
    centre->addStretch(1);
    // The large stretch gives the column nearly all the width until it reaches its maximum, and
    // the two equal stretches share what is left and centre it. In a viewport of 1000 the margins
    // leave 960, so the column takes 700 and each side gets 130.
    centre->addWidget(columnWidget, 1000);
    centre->addStretch(1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Shown in place of m_body while there is no report; setState() makes exactly one of the two
    // visible.
    m_unknown =
        textLabel(QStringLiteral("Обращение недоступно. Вернитесь к списку и проверьте доступ."),
                  theme().bodyMedium, colors::kText, columnWidget, "unknown-report");
    column->addWidget(m_unknown);

    m_body = new QWidget(columnWidget);
    column->addWidget(m_body);
    // Takes up the spare height so that a short report stays at the top.
    column->addStretch(1);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(14);

    // Left empty here; showReport() fills its layout and empties it again for each new report.
    m_header = new QWidget(m_body);
    m_header->setObjectName(QStringLiteral("report-header"));
    auto* header = new QVBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    body->addWidget(m_header);

    auto* cause = new OutlinedPanel(m_body);
    cause->setObjectName(QStringLiteral("hypothesis"));
    auto* causeColumn = detailPanel(cause, QStringLiteral("Что могло произойти"), Glyph::lightBulb);
    m_cause = textLabel({}, theme().bodyMedium, colors::kText, cause, "hypothesis-text");
    makeSelectable(m_cause);
    causeColumn->addWidget(m_cause);
    m_refining = busyBar(QStringLiteral("Уточнение причины"), 3, cause);
    m_refining->setObjectName(QStringLiteral("refining"));
    causeColumn->addWidget(m_refining);
    body->addWidget(cause);

    m_error = textLabel({}, theme().bodyMedium, colors::kAccent, m_body, "detail-error");
    body->addWidget(m_error);
    m_retry = outlinedButton(QStringLiteral("Повторить"), Glyph::refresh, m_body, "retry");
    connect(m_retry, &QPushButton::clicked, this, &ReportDetailView::reloadRequested);
    body->addWidget(m_retry, 0, Qt::AlignLeft);

    m_summary = new OutlinedPanel(m_body);
    m_summary->setObjectName(QStringLiteral("summary"));
    auto* summary = detailPanel(m_summary, QStringLiteral("Кратко о событии"), Glyph::checklist);
    m_facts = new QWidget(m_summary);
    m_facts->setObjectName(QStringLiteral("facts"));
    // Passing the widget as parent installs the layout on it and gives it ownership, so no pointer
    // is kept. Later code reaches it through m_facts->layout().
    new FactGridLayout(m_environment, m_facts);
    summary->addWidget(m_facts);
    m_storedMeasurement =
        textLabel(QStringLiteral("Сохранённый замер, не текущая проверка связи."),
                  theme().bodySmall, colors::kSecondaryText, m_summary, "stored-measurement");
    summary->addWidget(m_storedMeasurement);
    body->addWidget(m_summary);

    m_missing = textLabel({}, theme().bodySmall, colors::kSecondaryText, m_body, "missing");
    body->addWidget(m_missing);
    m_noDiagnostics = detailNotice(
        Glyph::info, QStringLiteral("Для этого обращения подробная диагностика не сохранена."),
        m_body, "no-diagnostics");
    body->addWidget(m_noDiagnostics);

    auto* message = new OutlinedPanel(m_body);
    message->setObjectName(QStringLiteral("message"));
    auto* messageColumn = detailPanel(message, QStringLiteral("Сообщение"), Glyph::textLines);
    m_description = textLabel({}, theme().bodyMedium, colors::kText, message, "description");
    makeSelectable(m_description);
    messageColumn->addWidget(m_description);
    body->addWidget(message);

    m_server = new OutlinedPanel(m_body);
    m_server->setObjectName(QStringLiteral("server-summary"));
    auto* server = new QVBoxLayout(m_server);
    server->setContentsMargins(0, 0, 0, 0);
    server->setSpacing(0);
    auto* serverHeader =
        new FoldHeader([this] { setServerSummaryExpanded(!serverSummaryExpanded()); }, m_server);
    serverHeader->setObjectName(QStringLiteral("server-summary-header"));
    serverHeader->setCursor(Qt::PointingHandCursor);
    // Lets the header take focus by Tab as well as by click, which a plain widget does not do.
    serverHeader->setFocusPolicy(Qt::StrongFocus);
    serverHeader->setAccessibleName(QStringLiteral("Маршруты и проверки с Velmor"));
    auto* headerRow = new QHBoxLayout(serverHeader);
    headerRow->setSizeConstraint(QLayout::SetNoConstraint);
    headerRow->setContentsMargins(kPanelPadding, 12, kPanelPadding, 12);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    headerTexts->addWidget(textLabel(QStringLiteral("Маршруты и проверки с Velmor"),
                                     weighted(theme().bodyMedium, 700), colors::kText, serverHeader,
                                     "server-summary-title"));
    headerTexts->addWidget(textLabel(QStringLiteral("Отдельно от замеров устройства"),
                                     theme().bodySmall, colors::kSecondaryText, serverHeader,
                                     "server-summary-subtitle"));
    headerRow->addLayout(headerTexts, 1);
    m_serverChevron = new QLabel(serverHeader);
    headerRow->addWidget(m_serverChevron, 0, Qt::AlignVCenter);
    server->addWidget(serverHeader);
    m_serverBody = new QWidget(m_server);
    m_serverBody->setObjectName(QStringLiteral("server-summary-rows"));
    auto* serverBody = new QVBoxLayout(m_serverBody);
    serverBody->setContentsMargins(kPanelPadding, 0, kPanelPadding, kPanelPadding);
    serverBody->setSpacing(10);
    // The rows have a layout of their own so that clearLayout() can empty them without deleting
    // the history note below.
    m_serverRows = new QVBoxLayout;
    m_serverRows->setSpacing(10);
    serverBody->addLayout(m_serverRows);
    m_historyNote = textLabel(
        QStringLiteral("Полная сохранённая история — в разделе «Состояние сервера» ниже."),
        theme().bodySmall, colors::kSecondaryText, m_serverBody, "history-note");
    serverBody->addWidget(m_historyNote);
    server->addWidget(m_serverBody);
    body->addWidget(m_server);
    // Starts folded and gives the chevron its first pixmap. This has to follow the creation of
    // both the body and the chevron.
    setServerSummaryExpanded(false);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(textLabel(QStringLiteral("Собранная диагностика"), theme().titleMedium,
                                 colors::kText, m_body, "tree-heading"));
    heading->addWidget(
        textLabel(QStringLiteral("Раскройте раздел, чтобы посмотреть данные события."),
                  theme().bodySmall, colors::kSecondaryText, m_body, "tree-hint"));
    body->addLayout(heading);
    m_reloading = busyBar(QStringLiteral("Загрузка диагностики"), 4, m_body);
    m_reloading->setObjectName(QStringLiteral("reloading"));
    body->addWidget(m_reloading);
    m_redacted = detailNotice(
        Glyph::shield, QStringLiteral("Чувствительные данные скрыты в источнике диагностики."),
        m_body, "redacted");
    body->addWidget(m_redacted);
    m_truncated = detailNotice(
        Glyph::shortText,
        QStringLiteral("Диагностика сокращена источником. Ниже доступная часть данных."), m_body,
        "truncated");
    body->addWidget(m_truncated);
    m_roots = new QWidget(m_body);
    m_roots->setObjectName(QStringLiteral("diagnostic-roots"));
    auto* roots = new QVBoxLayout(m_roots);
    roots->setContentsMargins(0, 0, 0, 0);
    roots->setSpacing(12);
    body->addWidget(m_roots);
    m_copy = outlinedButton(QStringLiteral("Скопировать полный JSON"), Glyph::copy, m_body, "copy");
    connect(m_copy, &QPushButton::clicked, this, &ReportDetailView::copyRequested);
    body->addWidget(m_copy, 0, Qt::AlignLeft);
    m_copyNote =
        textLabel(QStringLiteral(
                      "Все сохранённые разделы этой записи — в JSON. Секреты скрыты; если источник "
                      "сократил данные, это отмечено в отчёте."),
                  theme().bodySmall, colors::kSecondaryText, m_body, "copy-note");
    body->addWidget(m_copyNote);

    m_scroll->setWidget(content);
}

// Brings the page in line with a full snapshot and may be called as often as the controller
// reports a change. The costly parts are guarded by comparisons; visibility and enabled flags are
// simply set each time.
void ReportDetailView::setState(const ReportDetailState& state) {
    const bool known = state.report.has_value();
    m_title->setText(known ? black_box::kindLabel(*state.report) : QStringLiteral("Диагностика"));
    m_refresh->setVisible(known);
    m_refresh->setEnabled(!state.loading);
    m_unknown->setVisible(!known);
    m_body->setVisible(known);
    if (!known) {
        // Forgetting the shown report makes the same report count as new when it comes back, so
        // its header and cause are built again.
        m_shownReport.reset();
        showDetails(std::nullopt);
        return;
    }
    const auto& details = state.details;
    // Compares two optionals, so an empty m_shownReport differs from any report and the first one
    // always fills the header.
    const bool newReport = m_shownReport != state.report;
    if (newReport) {
        showReport(*state.report);
    }
    // This bar stands for a load with no details yet, and m_reloading for a load while older
    // details stay on screen, so the two never show together.
    m_refining->setVisible(state.loading && !details);

    const QString error = state.error.value_or(QString());
    // The label's own text serves as the memory of the last error. Repeated notifications with the
    // same error are not announced again, but one that returns after the error was cleared is.
    const bool newError = error != m_error->text();
    m_error->setText(error);
    m_error->setVisible(state.error.has_value());
    // By now the label holds the new text and is no longer hidden, so the alert refers to what the
    // user can find on the page.
    if (state.error && newError) {
        announce(m_error);
    }
    m_retry->setVisible(state.error.has_value());
    m_retry->setEnabled(!state.loading);

    // With details on both sides their contents are compared. Otherwise they count as the same
    // only if both are absent, so a first arrival and a loss both lead to showDetails().
    const bool sameAsShown = details && m_shownDetails
                                 ? sameDetails(*details, *m_shownDetails)
                                 : details.has_value() == m_shownDetails.has_value();
    if (!sameAsShown) {
        showDetails(details);
    }
    if (newReport || !sameAsShown) {
        // The cause walks the whole tree: only worth redoing when what it reads changed.
        m_cause->setText(blackBoxHypothesis(*state.report, details ? &*details : nullptr));
    }
    const bool sections = details && !details->sections.empty();
    // Waits for the load to end and for details to exist, so the notice does not appear while
    // sections may still arrive or when the read gave nothing at all.
    m_noDiagnostics->setVisible(details && !sections && !state.loading);
    m_reloading->setVisible(state.loading && details);
}

// Rebuilds the header widgets from nothing and fills in the message text. setState() calls it only
// when the report differs from the one shown.
void ReportDetailView::showReport(const BlackBoxReport& report) {
    m_shownReport = report;
    QLayout* header = m_header->layout();
    clearLayout(header);
    header->addWidget(new black_box::KindTag(report, m_header));
    // Without the alignment the column would stretch the tag across the full width.
    header->setAlignment(header->itemAt(0)->widget(), Qt::AlignLeft);
    // create() may return null, and the header then simply has no reporter row.
    if (auto* reporter = black_box::Reporter::create(report, m_launcher, m_header)) {
        header->addWidget(reporter);
    }
    auto* title = textLabel(report.title, weighted(theme().titleLarge, 700), colors::kText,
                            m_header, "report-title");
    makeSelectable(title);
    header->addWidget(title);
    header->addWidget(textLabel(black_box::metadata(report), theme().bodyMedium,
                                colors::kSecondaryText, m_header, "metadata"));
    header->addWidget(textLabel(QStringLiteral("ID: ") + report.id, theme().bodySmall,
                                colors::kSecondaryText, m_header, "report-id"));
    m_description->setText(report.description.isEmpty() ? QStringLiteral("Описание не приложено.")
                                                        : report.description);
}

// Replaces everything that depends on the details, or clears and hides it for nullopt. The cause
// text is not part of this; setState() updates it afterwards.
void ReportDetailView::showDetails(const std::optional<BlackBoxReportDetails>& details) {
    m_shownDetails = details;
    clearLayout(m_facts->layout());
    clearLayout(m_serverRows);
    // Both go back together: a built flag left over from the previous details would keep
    // buildServerRows() from making rows for the new ones.
    m_serverSummary.reset();
    m_serverRowsBuilt = false;
    if (!details) {
        // The casts give the braced list a single element type, which the loop needs to deduce it.
        for (QWidget* widget :
             {m_summary, static_cast<QWidget*>(m_missing), m_server, m_redacted, m_truncated,
              m_roots, static_cast<QWidget*>(m_copy), static_cast<QWidget*>(m_copyNote)}) {
            widget->hide();
        }
        // An empty list deletes every root node, so their fold state is lost here too, unlike on a
        // reload that keeps the details.
        syncRoots({});
        return;
    }
    const auto facts = summaryFacts(*details);
    const TextStyle valueStyle = weighted(theme().bodyMedium, 600);
    bool storedMeasurement = false;
    for (const SummaryFact& fact : facts) {
        m_facts->layout()->addWidget(factCell(fact, valueStyle, m_facts));
        // The facts are recognised by their label text, so these literals have to match the labels
        // from summaryFacts() character for character. Rewording one there without the other would
        // hide the note.
        storedMeasurement = storedMeasurement || fact.label == QStringLiteral("Время замера") ||
                            fact.label == QStringLiteral("Проверка с устройства");
    }
    m_storedMeasurement->setVisible(storedMeasurement);
    m_summary->setVisible(!facts.empty());

    const QStringList missing = missingDiagnosticFields(*details);
    m_missing->setText(QStringLiteral("Не сохранены: ") + missing.join(QStringLiteral(", ")) +
                       QLatin1Char('.'));
    // Without any sections the line is left out, as nearly everything would be listed and the
    // no-diagnostics notice covers that case.
    m_missing->setVisible(!details->sections.empty() && !missing.isEmpty());

    m_serverSummary = serverSummary(*details);
    m_serverRowsBuilt = false;
    // A panel that is already unfolded gets no toggle to build its rows, so they are made right
    // away; a folded one waits for setServerSummaryExpanded().
    if (serverSummaryExpanded()) {
        buildServerRows();
    }
    m_server->setVisible(m_serverSummary.has_value());

    m_redacted->setVisible(details->redacted);
    m_truncated->setVisible(details->truncated);
    syncRoots(details->sections);
    m_roots->setVisible(!details->sections.empty());
    m_copy->show();
    m_copyNote->show();
}

// Matches the new sections to the existing root nodes by id. Given A, B and C on screen and A
// unchanged, B with another tree and D as input, A is kept, B is replaced with its fold state
// carried over, D starts folded, and the old B and C are deleted. Keeping a node also keeps
// whatever the operator had unfolded inside it.
void ReportDetailView::syncRoots(const std::vector<BlackBoxSection>& sections) {
    std::vector<std::pair<QString, DiagnosticNode*>> next;
    auto* layout = static_cast<QVBoxLayout*>(m_roots->layout());
    for (const BlackBoxSection& section : sections) {
        const auto held = std::ranges::find(m_rootNodes, section.id(),
                                            &std::pair<QString, DiagnosticNode*>::first);
        DiagnosticNode* node = held == m_rootNodes.end() ? nullptr : held->second;
        if (node && node->tree() == section.tree() && node->label() == section.title()) {
            // Emptying the slot marks the node as carried over, so the clean-up loop below does
            // not delete it. A second section with the same id then finds null and gets a node of
            // its own.
            held->second = nullptr;
        } else {
            // A section read again keeps its root unfolded as the operator left it.
            const bool expanded = node && node->isExpanded();
            node = new DiagnosticNode(section.title(), section.data(), section.tree(), 0,
                                      DiagnosticNodeRole::root, m_viewport, m_roots);
            node->setExpanded(expanded);
        }
        next.emplace_back(section.id(), node);
    }
    for (const auto& [id, node] : m_rootNodes) {
        // Reaches the replaced and the dropped nodes; for carried over ones the pointer is null
        // and delete does nothing. Deleting a node also removes it from the layout.
        delete node;
    }
    m_rootNodes = std::move(next);
    for (const auto& [id, node] : m_rootNodes) {
        // addWidget() appends, so taking each node out and adding it again in turn leaves the
        // layout in section order. For a node just created the removal has no effect.
        layout->removeWidget(node);
        layout->addWidget(node);
    }
}

void ReportDetailView::layOutFacts() {
    // Drops the cached measurements and tells the parent that the height may have changed. Going
    // from scale 1.0 to 1.3, for example, turns two columns into one and makes the grid taller.
    m_facts->layout()->invalidate();
    m_facts->updateGeometry();
}

// Returned in the order of the sections on screen. The view still owns the nodes, and the next
// syncRoots() may delete some of them.
std::vector<DiagnosticNode*> ReportDetailView::rootNodes() const {
    std::vector<DiagnosticNode*> out;
    for (const auto& [id, node] : m_rootNodes) {
        out.push_back(node);
    }
    return out;
}

// Returns null for an id that has no root on the page.
DiagnosticNode* ReportDetailView::rootNode(const QString& sectionId) const {
    const auto found =
        std::ranges::find(m_rootNodes, sectionId, &std::pair<QString, DiagnosticNode*>::first);
    return found == m_rootNodes.end() ? nullptr : found->second;
}

void ReportDetailView::buildServerRows() {
    // Made when first unfolded: the panel starts folded, and a page opens faster without them.
    if (m_serverRowsBuilt || !m_serverSummary) {
        return;
    }
    // Set before the rows are added and cleared by showDetails(), so folding and unfolding again
    // does not add the rows twice.
    m_serverRowsBuilt = true;
    for (const SummaryFact& row : m_serverSummary->rows) {
        m_serverRows->addWidget(factCell(row, theme().bodyMedium, m_serverBody));
    }
    m_historyNote->setVisible(m_serverSummary->historyCut);
}

bool ReportDetailView::serverSummaryExpanded() const {
    // Asks for the widget's own hidden flag. isVisible() would also be false while the page or a
    // parent is not on screen, and an unfolded panel would then be taken for a folded one.
    return !m_serverBody->isHidden();
}

void ReportDetailView::setServerSummaryExpanded(bool expanded) {
    if (expanded) {
        // The rows are made before the body is shown, so it opens at its full height.
        buildServerRows();
    }
    m_serverBody->setVisible(expanded);
    m_serverChevron->setPixmap(
        report_detail::glyphPixmap(Glyph::expandMore, colors::kSecondaryText, kIconSize, expanded));
}

ReportDetail::ReportDetail(std::shared_ptr<BlackBoxController> controller, QString id,
                           ReportDetailServices services, QWidget* parent)
    : QWidget(parent),
      m_controller(std::move(controller)),
      m_id(std::move(id)),
      m_services(std::move(services)),
      m_view(new ReportDetailView(m_services.environment, m_services.launcher, this)) {
    setObjectName(QStringLiteral("ReportDetail"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    connect(m_view, &ReportDetailView::reloadRequested, this, &ReportDetail::reload);
    connect(m_view, &ReportDetailView::copyRequested, this, &ReportDetail::copy);
    connect(m_view, &ReportDetailView::backRequested, this, [this] {
        // pop() does not say which page to remove, so it is called only while this page is the
        // current one; otherwise a late click could close a different page.
        if (RootNavigator::isCurrent(this)) {
            if (auto* navigator = RootNavigator::of(this)) {
                navigator->pop();
            }
        }
    });
    if (m_services.environment) {
        connect(m_services.environment.get(), &ViewEnvironment::lifecycleChanged, this,
                [this](AppLifecycleState state) {
                    // Stored details may be out of date after the app was in the background, so
                    // coming back forces a new read, provided the controller is activated.
                    if (state == AppLifecycleState::resumed && m_controller->activated()) {
                        reload();
                    }
                });
    }
    m_changes = m_controller->addListener([this] { rebuild(); });
    // The listener reports later changes only, so the state the controller already holds is shown
    // by this first call.
    rebuild();
}

ReportDetail::~ReportDetail() = default;

void ReportDetail::openFrom(QuilBlackBox* console, ReportDetailServices services) {
    // The console is also the context object, so the connection ends with it and the captured
    // pointer cannot outlive it. The services are captured by value and copied into every page
    // opened.
    QObject::connect(
        console, &QuilBlackBox::reportTapped, console, [console, services](const QString& id) {
            RootNavigator* navigator = RootNavigator::of(console);
            // A tap is ignored while another page covers the console, so a quick second tap does
            // not open the report twice.
            if (!navigator || !RootNavigator::isCurrent(console)) {
                return;
            }
            (void)navigator->push(new ReportDetail(console->controller(), id, services),
                                  {QString::fromLatin1(kRouteName)});
        });
}

void ReportDetail::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can receive this event many times, for instance when its window is hidden and shown
    // again; the flag limits the automatic read to the first.
    if (!m_readScheduled) {
        m_readScheduled = true;
        // Once the page stands in its window; a page closed before then reads nothing.
        RootNavigator::afterNextPaint(this, [this] { (void)m_controller->loadDetail(m_id); });
    }
}

// Builds the whole state afresh from the controller, so it can run after any change without
// knowing what changed.
void ReportDetail::rebuild() {
    ReportDetailState state;
    state.loading = m_controller->detailLoading(m_id);
    state.error = m_controller->detailError(m_id);
    // When the controller is not activated the report stays empty, and the view falls back to its
    // unavailable text even if details had been shown before.
    if (m_controller->activated()) {
        state.details = m_controller->detailFor(m_id);
        if (state.details) {
            // The report that came with the details wins over the list entry, so the header and
            // the tree come from the same read.
            state.report = state.details->report;
        } else {
            const auto& reports = m_controller->reports();
            // Until details arrive the entry in the list is enough for the header and message. An
            // id that is not in the list leaves the report empty.
            const auto found = std::ranges::find(reports, m_id, &BlackBoxReport::id);
            if (found != reports.end()) {
                state.report = *found;
            }
        }
    }
    m_view->setState(state);
}

void ReportDetail::reload() {
    (void)m_controller->loadDetail(m_id, BlackBoxDetailRead::force);
}

void ReportDetail::copy() {
    // What was last shown is compared with what the controller holds now. If they differ, or
    // either is absent, nothing is copied and no message appears, so the clipboard never gets data
    // the user has not seen.
    const auto& shown = m_view->shownDetails();
    if (!m_controller->activated() || !shown) {
        return;
    }
    const auto current = m_controller->detailFor(m_id);
    if (!current || !sameDetails(*current, *shown)) {
        return;
    }
    QString message = QStringLiteral("Диагностика скопирована");
    // Covers both the export and the clipboard call, so a failure in either becomes a message
    // instead of an exception leaving a Qt slot. The clipboard and clock services must be set
    // here, whereas the environment may be null.
    try {
        m_services.clipboard->setText(exportBlackBoxDiagnostics(*current, *m_services.clock));
    } catch (const std::exception&) {
        message = QStringLiteral("Не удалось скопировать диагностику");
    }
    // A page outside any navigator still copies but has nowhere to show the result.
    if (auto* navigator = RootNavigator::of(this)) {
        navigator->showMessage(message);
    }
}

}  // namespace quil
