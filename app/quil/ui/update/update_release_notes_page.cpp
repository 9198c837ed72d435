/*
 * Builds the page as one widget tree in the constructor: a title bar at the top and, under it, a
 * scrolling column that takes the remaining height. The column gets an optional version heading
 * and then a row for each item that appUpdateNoteItems yields from the notes text. No member keeps
 * the version or the notes, so new notes need a new page.
 */
#include "app/quil/ui/update/update_release_notes_page.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/update/app_update_notes.h"
#include "app/quil/ui/update/update_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quil {

namespace {

using report_detail::textLabel;
using report_detail::theme;

QWidget* itemRow(const QString& item, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("app-update-note"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* dash = textLabel(QStringLiteral("—"), theme().bodyMedium, colors::kSecondaryText, row);
    // With a fixed width the dash stays at its size hint, and the text label, added with stretch
    // 1, gets the rest of the row.
    dash->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Top alignment keeps the dash beside the first line when the text is taller than one line.
    line->addWidget(dash, 0, Qt::AlignTop);
    line->addWidget(textLabel(item, theme().bodyMedium, colors::kText, row, "app-update-note-text"), 1);
    return row;
}

}  // namespace

UpdateReleaseNotesPage::UpdateReleaseNotesPage(const QString& version, const QString& notes, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("app-update-notes-page"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new update_page::TitleBar(QStringLiteral("Что нового"), this);
    connect(bar, &update_page::TitleBar::backRequested, this, [this] {
        // Without a navigator for this page the back button does nothing.
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->pop();
        }
    });
    page->addWidget(bar);
    // scrollingColumn sets this pointer through its second argument, so it must run before
    // anything is added to the column.
    QVBoxLayout* column = nullptr;
    page->addWidget(update_page::scrollingColumn(this, &column), 1);
    if (!version.isEmpty()) {
        column->addWidget(textLabel(QStringLiteral("Версия ") + displayAppVersion(version), theme().headlineMedium,
                                    colors::kText, this, "app-update-notes-title"));
        column->addSpacing(4);
    }
    for (const QString& item : appUpdateNoteItems(notes)) {
        column->addWidget(itemRow(item, this));
    }
    // The stretch takes the spare height, so a short list stays at the top instead of spreading
    // out.
    column->addStretch(1);
}

}  // namespace quil
