/*
 * Builds the update page's widgets once, in the constructor, and afterwards only rewrites them
 * from the QuilUpdatePageInputs it is handed. setInputs() is the one way content changes: it
 * stores the value first, then sets texts, visibility, progress and the state of the buttons from
 * it. The buttons are connected once and look up their callback in m_inputs at the click, so new
 * inputs need no reconnecting. Notes reach the page shortened by appUpdateSummary(), while
 * openDetails() passes them whole to the notes page.
 */
#include "app/quil/ui/update/quil_update_page.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"
#include "app/quil/ui/update/app_update_notes.h"
#include "app/quil/ui/update/update_page_parts.h"
#include "app/quil/ui/update/update_release_notes_page.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

using report_detail::textLabel;
using report_detail::theme;

constexpr int kProgressSteps = 1000;
constexpr std::int64_t kBytesPerMegabyte = 1'000'000;

}  // namespace

void QuilUpdatePage::showLine(QLabel* label, const std::optional<QString>& text) {
    const QString shown = text.value_or(QString());
    // Must be worked out before the label is touched. isHidden() equal to has_value() means the
    // visibility is about to flip: hidden with a text to show, or shown with none. isHidden() is
    // used because isVisible() is also false while a parent is not shown, which would make an
    // unchanged line look new.
    const bool changed = label->isHidden() == text.has_value() || label->text() != shown;
    label->setText(shown);
    label->setVisible(text.has_value());
    // A line that goes away is not announced. Progress reports of 0.421 and 0.424 both read 42%,
    // so the second one stays silent.
    if (changed && text.has_value()) {
        // Read out now, like a live region.
        QAccessibleEvent event(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
        Q_EMIT announced(label);
    }
}

QuilUpdatePage::QuilUpdatePage(QWidget* parent)
    : QWidget(parent), m_bar(new update_page::TitleBar(QStringLiteral("Обновление"), this)) {
    setObjectName(QStringLiteral("app-update-page"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(m_bar);
    // The navigator is looked up at the click, not while the page is being built; without one the
    // click does nothing.
    connect(m_bar, &update_page::TitleBar::backRequested, this, [this] {
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->pop();
        }
    });

    QVBoxLayout* column = nullptr;
    // scrollingColumn() fills in `column`, so it has to run before the first addWidget() on it.
    // The stretch of 1 gives the column the height that the bar and the panel leave.
    page->addWidget(update_page::scrollingColumn(this, &column), 1);
    m_title = textLabel({}, theme().headlineMedium, colors::kText, this, "app-update-title");
    column->addWidget(m_title);
    m_size = textLabel({}, theme().bodySmall, colors::kSecondaryText, this, "app-update-size");
    column->addWidget(m_size);
    m_summary = textLabel({}, theme().bodyMedium, colors::kText, this, "app-update-summary");
    column->addWidget(m_summary);
    // One container for the row and its two dividers, so setInputs() hides all three together.
    m_details = new QWidget(this);
    m_details->setObjectName(QStringLiteral("app-update-details"));
    auto* details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 4, 0, 4);
    details->setSpacing(0);
    details->addWidget(update_page::divider(m_details));
    auto* detailsRow = new update_page::ChevronRow(QStringLiteral("Подробнее"), m_details);
    detailsRow->setObjectName(QStringLiteral("app-update-details-row"));
    connect(detailsRow, &QAbstractButton::clicked, this, &QuilUpdatePage::openDetails);
    details->addWidget(detailsRow);
    details->addWidget(update_page::divider(m_details));
    column->addWidget(m_details);
    m_error = textLabel({}, theme().bodyMedium, theme().colors.error.rgba(), this, "app-update-error");
    column->addWidget(m_error);
    // Takes up the spare height, so short content stays at the top instead of spreading over the
    // viewport.
    column->addStretch(1);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("app-update-panel"));
    auto* centre = new QHBoxLayout(panel);
    centre->setContentsMargins(24, 12, 24, 20);
    auto* buttons = new QWidget(panel);
    buttons->setMaximumWidth(update_page::kContentWidth);
    centre->addStretch(1);
    // The same side margins and 1:1000:1 stretches as in scrollingColumn(), so the buttons follow
    // the width of the column above them.
    centre->addWidget(buttons, 1000);
    centre->addStretch(1);
    auto* stack = new QVBoxLayout(buttons);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    m_stage = textLabel({}, theme().bodySmall, colors::kSecondaryText, buttons, "app-update-stage");
    m_stage->setAlignment(Qt::AlignCenter);
    stack->addWidget(m_stage);
    m_progress = new QProgressBar(buttons);
    m_progress->setObjectName(QStringLiteral("app-update-progress"));
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    m_progress->setAccessibleName(QStringLiteral("Ход обновления"));
    stack->addWidget(m_progress);
    m_action = new QPushButton(buttons);
    m_action->setObjectName(QStringLiteral("app-update-action"));
    connect(m_action, &QPushButton::clicked, this, [this] {
        // The action may hand the page new inputs, replacing this one while it runs.
        if (auto action = m_inputs.onAction) {
            action();
        }
    });
    stack->addWidget(m_action);
    m_cancel = new QPushButton(QStringLiteral("Отменить загрузку"), buttons);
    m_cancel->setObjectName(QStringLiteral("app-update-cancel"));
    setButtonVariant(m_cancel, ButtonVariant::text);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Copied before the call, as with the main action, since cancelling may also lead to new
        // inputs.
        if (auto cancel = m_inputs.onCancel) {
            cancel();
        }
    });
    stack->addWidget(m_cancel);
    page->addWidget(panel);

    // Runs last because setInputs() touches every widget made above. Empty inputs leave the
    // generic title and the default summary, and hide the size, details, error, stage, bar and
    // both buttons without announcing anything.
    setInputs({});
}

QString QuilUpdatePage::title(const QString& version) {
    return version.isEmpty() ? QStringLiteral("Обновление приложения")
                             : QStringLiteral("Версия ") + displayAppVersion(version);
}

std::optional<QString> QuilUpdatePage::sizeLine(std::optional<std::int64_t> bytes) {
    // Zero and negative sizes count as unknown and give no line.
    if (!bytes || *bytes <= 0) {
        return std::nullopt;
    }
    // Rounds by the remainder, so nothing is added to the byte count that could overflow it.
    // 12,500,000 gives 12 and a remainder of exactly half, so 13; 12,499,999 stays 12.
    const std::int64_t megabytes = *bytes / kBytesPerMegabyte + (*bytes % kBytesPerMegabyte >= kBytesPerMegabyte / 2);
    if (megabytes > 0) {
        return QString::number(megabytes) + QStringLiteral(" МБ");
    }
    // Under half a megabyte whole megabytes would read "0 МБ", as if there were nothing to load:
    // tenths instead, never fewer than one.
    constexpr std::int64_t kTenth = kBytesPerMegabyte / 10;
    // Only 1 to 499,999 bytes get here, so the result lies between 1 and 5 and the fixed "0," in
    // front is right. 340,000 gives 390,000 / 100,000 = 3, shown as "0,3 МБ"; 20,000 gives 0 and
    // is raised to 1.
    const std::int64_t tenths = std::max<std::int64_t>(1, (*bytes + kTenth / 2) / kTenth);
    return QStringLiteral("0,%1 МБ").arg(tenths);
}

void QuilUpdatePage::setInputs(QuilUpdatePageInputs inputs) {
    m_inputs = std::move(inputs);
    m_bar->setBackShown(m_inputs.canGoBack);
    m_title->setText(title(m_inputs.version));
    const auto size = sizeLine(m_inputs.bytes);
    m_size->setText(size.value_or(QString()));
    m_size->setVisible(size.has_value());
    m_summary->setText(appUpdateSummary(m_inputs.notes));
    // Notes of nothing but white space would open an empty page, so the row is hidden for them.
    m_details->setVisible(!m_inputs.notes.trimmed().isEmpty());
    showLine(m_error, m_inputs.errorText);
    showLine(m_stage, m_inputs.stageText);

    m_progress->setVisible(m_inputs.showProgress);
    // The clamp keeps a fraction outside 0 to 1 within the bar's range. The range is set again
    // here because an earlier call without progress may have left it at 0 to 0.
    if (m_inputs.progress) {
        m_progress->setRange(0, kProgressSteps);
        m_progress->setValue(static_cast<int>(std::lround(std::clamp(*m_inputs.progress, 0.0, 1.0) * kProgressSteps)));
    } else {
        // No maximum: a running bar.
        m_progress->setRange(0, 0);
    }
    m_action->setVisible(m_inputs.actionLabel.has_value());
    m_action->setText(m_inputs.actionLabel.value_or(QString()));
    // Label and callback are independent: a label without a callback gives a visible but disabled
    // button, which is how a step in progress looks.
    m_action->setEnabled(static_cast<bool>(m_inputs.onAction));
    m_cancel->setVisible(static_cast<bool>(m_inputs.onCancel));
}

void QuilUpdatePage::openDetails() {
    // Called before the push, while this page is still on top, and also when there is no navigator
    // to push to.
    if (m_inputs.onDetails) {
        m_inputs.onDetails();
    }
    if (auto* navigator = RootNavigator::of(this)) {
        // The notes page gets the version and notes held at this moment; a later setInputs() here
        // does not reach it.
        navigator->push(new UpdateReleaseNotesPage(m_inputs.version, m_inputs.notes),
                        {QString::fromLatin1(kDetailsRoute)});
    }
}

}  // namespace quil
