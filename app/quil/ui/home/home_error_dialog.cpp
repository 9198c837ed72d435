/*
 * Shows the errors held by the error centre and records which of them were on screen.
 * showHomeErrorDialog() creates the dialog, waits for it to close and then marks the displayed
 * entries as seen. The dialog's build() replaces the cards on each change of the centre and adds
 * their ids to a set shared with the waiting coroutine. That set is the only link between the two,
 * so the coroutine need not touch the dialog after the wait.
 */
#include "app/quil/ui/home/home_error_dialog.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/home_error_center.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace quil {

namespace {

constexpr int kMaxWidth = 440;
constexpr double kMaxHeightShare = 0.82;

QLabel* label(const QString& text, const TextStyle& style, QColor colour, QWidget* parent) {
    auto* shown = new QLabel(text, parent);
    // Titles and messages come from outside this code; plain text stops QLabel from guessing that
    // one is markup.
    shown->setTextFormat(Qt::PlainText);
    shown->setWordWrap(true);
    shown->setFont(style.font());
    QPalette palette = shown->palette();
    palette.setColor(QPalette::WindowText, colour);
    shown->setPalette(palette);
    return shown;
}

// The round badge above the heading with the report sign in it.
class ErrorBadge final : public QWidget {
public:
    explicit ErrorBadge(QWidget* parent) : QWidget(parent) { setFixedSize(58, 58); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::withOpacity(QColor::fromRgba(colors::kAccent), 0.14));
        painter.drawEllipse(rect());
        // An octagon with an exclamation mark, 29 px across.
        const QRectF sign(14.5, 14.5, 29, 29);
        // A regular octagon cuts about 0.293 of its width at each corner. Here 29 * 0.29 = 8.41,
        // leaving straight sides of 12.18 against slanted ones of about 11.9.
        const double cut = sign.width() * 0.29;
        QPainterPath octagon;
        octagon.moveTo(sign.left() + cut, sign.top());
        octagon.lineTo(sign.right() - cut, sign.top());
        octagon.lineTo(sign.right(), sign.top() + cut);
        octagon.lineTo(sign.right(), sign.bottom() - cut);
        octagon.lineTo(sign.right() - cut, sign.bottom());
        octagon.lineTo(sign.left() + cut, sign.bottom());
        octagon.lineTo(sign.left(), sign.bottom() - cut);
        octagon.lineTo(sign.left(), sign.top() + cut);
        octagon.closeSubpath();
        painter.setPen(QPen(QColor::fromRgba(colors::kAccent), 2.4));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(octagon);
        painter.setPen(QPen(QColor::fromRgba(colors::kAccent), 2.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(sign.center().x(), sign.top() + 7.5), QPointF(sign.center().x(), sign.center().y() + 2.5));
        // With a round cap a single point comes out as a dot as wide as the pen, 2.6 px.
        painter.drawPoint(QPointF(sign.center().x(), sign.bottom() - 8));
    }
};

}  // namespace

QString homeErrorStatusLine(const HomeErrorEntry& entry) {
    QString status;
    // Being live is tested first, so the superseded flag counts only for entries that have ended.
    if (entry.isLive()) {
        status = QStringLiteral("Актуально");
    } else if (entry.superseded) {
        status = QStringLiteral("Обновлено");
    } else {
        status = QStringLiteral("Устранено");
    }
    return entry.at.toLocalTime().toString(QStringLiteral("dd.MM · HH:mm")) + QStringLiteral(" · ") + status;
}

// The card keeps its own copy of the entry, as the list it came from lasts only as long as
// build(). It never updates itself: a changed status appears because build() makes a new card.
HomeErrorEntryCard::HomeErrorEntryCard(const HomeErrorEntry& entry, QWidget* parent)
    : QWidget(parent), m_entry(entry) {
    setObjectName(QStringLiteral("home-error-entry-%1").arg(entry.id));
    const QuilTheme& theme = quilTheme();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);
    layout->addWidget(label(entry.title, theme.titleMedium, QColor::fromRgba(colors::kText), this));
    layout->addWidget(label(entry.message, theme.bodyMedium, QColor::fromRgba(colors::kSecondaryText), this));
    auto* status = label(homeErrorStatusLine(entry), theme.bodySmall, QColor::fromRgba(colors::kSecondaryText), this);
    status->setObjectName(QStringLiteral("status"));
    layout->addWidget(status);
}

void HomeErrorEntryCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor outline = m_entry.isLive() ? colors::withOpacity(QColor::fromRgba(colors::kAccent), 0.45)
                                            : QColor::fromRgba(colors::kOutline);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(QColor::fromRgba(colors::kSurface));
    // A pen of 1 px is centred on the path, so half a pixel of inset keeps the whole outline
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

HomeErrorDialog::HomeErrorDialog(std::shared_ptr<HomeErrorCenter> center, QWidget* parent)
    : DialogView(parent), m_center(std::move(center)) {
    setObjectName(QStringLiteral("home-error-dialog"));
    setMaximumWidth(kMaxWidth);
    const QuilTheme& theme = quilTheme();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(new ErrorBadge(content), 0, Qt::AlignHCenter);
    auto* heading = label(QStringLiteral("Ошибки"), theme.titleLarge, QColor::fromRgba(colors::kText), content);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    m_lead = label(QString(), theme.bodyMedium, QColor::fromRgba(colors::kSecondaryText), content);
    m_lead->setObjectName(QStringLiteral("lead"));
    m_lead->setAlignment(Qt::AlignCenter);
    column->addWidget(m_lead);
    m_entries = new QVBoxLayout();
    m_entries->setSpacing(10);
    column->addLayout(m_entries);
    auto* close = new QPushButton(QStringLiteral("Закрыть"), content);
    close->setObjectName(QStringLiteral("home-error-close"));
    connect(close, &QPushButton::clicked, this, [this]() { finish(); });
    column->addWidget(close);
    scroll->setWidget(content);

    // A disposed centre is not listened to; its entries are still shown once by the call below.
    // Both paths need m_lead and m_entries to exist already.
    if (!m_center->isDisposed()) {
        m_listening = connect(m_center.get(), &ChangeNotifier::changed, this, [this]() { build(); });
    }
    build();
}

HomeErrorDialog::~HomeErrorDialog() {
    // Stops rebuilds before the members that build() uses are destroyed. If nothing was connected,
    // the handle is empty and this does nothing.
    disconnect(m_listening);
}

void HomeErrorDialog::build() {
    const auto entries = m_center->entries();
    m_lead->setText(entries.empty() ? QStringLiteral("Ошибок пока нет")
                                    : QStringLiteral("Ошибки сохраняются здесь после закрытия."));
    // takeAt() hands over the layout item but not its widget, so both are deleted here; otherwise
    // the old card would stay on the content widget.
    while (QLayoutItem* item = m_entries->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& entry : entries) {
        // The label's parent is the content widget inside the scroll area, which has no member of
        // its own.
        m_entries->addWidget(new HomeErrorEntryCard(entry, m_lead->parentWidget()));
        // Ids are added and never removed. If the dialog opens with 3 and 2 and a later build has
        // 4 and 3, the set holds 2, 3 and 4.
        m_displayed->insert(entry.id);
    }
}

QCoro::Task<void> showHomeErrorDialog(RootNavigator* navigator, std::shared_ptr<HomeErrorCenter> center) {
    // Shared with the dialog, so the ids remain readable even if the dialog is gone when the wait
    // ends.
    std::shared_ptr<QSet<int>> displayed;
    std::exception_ptr failure;
    try {
        auto* dialog = new HomeErrorDialog(center);
        displayed = dialog->displayedHandle();
        // Taken once at opening, with the fraction dropped: a navigator 705 high allows 578. The
        // navigator must not be null.
        dialog->setMaximumHeight(static_cast<int>(navigator->height() * kMaxHeightShare));
        auto closed = navigator->showDialog(dialog);
        (void)co_await closed;
    } catch (...) {
        // Held back instead of leaving at once, so that the marking below runs on both paths.
        failure = std::current_exception();
    }
    // The handle is null if the dialog's constructor threw, and the set is empty if there was
    // nothing to list. The constructor already fills the set, so a failure in showing the dialog
    // still marks its entries.
    if (displayed && !displayed->isEmpty()) {
        center->markSeen(*displayed);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quil
