/*
 * Lets the user describe a problem and send it, while the text and the sending state stay with the
 * home. The constructor builds the widgets, attaches the home's draft document to the field and
 * connects the signals. From then on edited() enforces the length limit, fitField() sizes the
 * field to its text, and render() copies the home's state into the widgets. The draft is shared,
 * so the field must let go of it before either side is destroyed.
 */
#include "app/quil/ui/home/home_report_page.h"

#include "app/core/async/spawn.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/home/home_detail_parts.h"
#include "app/quil/ui/home/quil_home_state.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace quil {

namespace {

using home_detail::Icon;

const QString kFieldLabel = QStringLiteral("Описание проблемы");
const QString kFieldHint = QStringLiteral("Например, не загружается видео");

}  // namespace

HomeReportPage::HomeReportPage(QuilHomeState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QString::fromLatin1(kObjectName));
    const QuilTheme theme = quilTheme();
    const QColor grey = QColor::fromRgba(colors::kSecondaryText);
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);

    QVBoxLayout* column = nullptr;
    QWidget* card = home_detail::makeCard(this, &column);
    column->setSpacing(12);
    auto* caption = home_detail::label(QStringLiteral("ТЕКУЩИЙ РЕЖИМ"), home_detail::style(9, 600, grey, 1.2), card);
    column->addWidget(caption);
    m_mode = home_detail::label({}, home_detail::style(14, 600, theme.colors.onSurface), card);
    m_mode->setObjectName(QStringLiteral("home-report-mode"));
    column->addWidget(m_mode);
    column->addSpacing(4);

    m_siteCheck = home_detail::siteCheckButton(QStringLiteral("Проверить конкретный сайт"), state, card);
    m_siteCheck->setObjectName(QStringLiteral("home-report-site-check"));
    column->addWidget(m_siteCheck);
    column->addSpacing(4);

    auto* labelRow = new QHBoxLayout();
    auto* fieldLabel = home_detail::label(kFieldLabel, theme.bodySmall, card);
    labelRow->addWidget(fieldLabel, 1);
    m_counter = home_detail::label({}, theme.bodySmall, card);
    m_counter->setObjectName(QStringLiteral("home-report-counter"));
    // Labels from this helper wrap by default; the counter has to stay on one line beside the
    // field's label.
    m_counter->setWordWrap(false);
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelRow->addWidget(m_counter);
    column->addLayout(labelRow);

    m_field = new QPlainTextEdit(card);
    m_field->setObjectName(QStringLiteral("home-report-description"));
    // The text belongs to the home: it outlives this page until a confirmed send.
    m_field->setDocument(state.reportDraft());
    m_field->setPlaceholderText(kFieldHint);
    m_field->setAccessibleName(kFieldLabel);
    m_field->setTabChangesFocus(true);
    setThinScrollBar(m_field);
    fieldLabel->setBuddy(m_field);
    // The part of the field's height that is not text, above and below. An inset of 12 and a
    // document margin of 4 would give 24 + 8 = 32.
    m_fieldChrome = 2 * qRound(theme.textField.contentInset) + 2 * qRound(state.reportDraft()->documentMargin());
    // Connected after the draft is attached, so that attaching it does not count as an edit.
    connect(m_field, &QPlainTextEdit::textChanged, this, &HomeReportPage::edited);
    // The layout reports a new size also when a change of width rewraps the text, which
    // textChanged would miss.
    connect(state.reportDraft()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &HomeReportPage::fitField);
    column->addWidget(m_field);

    m_send = new QPushButton(card);
    m_send->setObjectName(QStringLiteral("home-report-send"));
    m_send->setIconSize(QSize(20, 20));
    // render() disables the button while a message is being sent, so a second click cannot start
    // another.
    connect(m_send, &QPushButton::clicked, this, [this]() {
        if (m_state) {
            spawn(m_state->send());
        }
    });
    column->addWidget(m_send);

    m_notice = new home_detail::Notice(card);
    m_notice->setObjectName(QStringLiteral("home-report-notice"));
    column->addWidget(m_notice);
    m_sent = home_detail::label(QStringLiteral("Сообщение отправлено."), home_detail::style(12, 400, theme.colors.onSurface),
                                card);
    m_sent->setObjectName(QStringLiteral("home-report-sent"));
    column->addWidget(m_sent);

    body->addWidget(card);
    body->addStretch(1);

    connect(&state, &QuilHomeState::detailRevisionChanged, this, &HomeReportPage::render);
    connect(state.inputs().controller.get(), &ChangeNotifier::changed, this, &HomeReportPage::render);
    // The draft goes with the home; a page that outlives it keeps an empty field of its own.
    connect(&state, &QObject::destroyed, m_field, [field = m_field]() { field->setDocument(nullptr); });
    // The signals report only later changes; a draft that already has text needs its height and
    // counter now.
    fitField();
    render();
}

HomeReportPage::~HomeReportPage() {
    // The shared draft must not follow this field into its destruction.
    m_field->setDocument(nullptr);
}

void HomeReportPage::edited() {
    QTextDocument* draft = m_field->document();
    const QString text = draft->toPlainText();
    // Length is counted in UTF-16 units, so most emoji take two or more.
    if (text.size() > QuilHomeState::kReportMaxLength) {
        // Typing and pasting stop at the limit.
        QTextCursor cursor = m_field->textCursor();
        // The excess is cut from the end, wherever the typing took place. Were the limit 100,
        // pasting 30 characters after 90 would leave the first 100 and move the cursor from 120
        // back to 100; a cursor in the middle stays where it is.
        const int position = std::min<int>(cursor.position(), QuilHomeState::kReportMaxLength);
        cursor.select(QTextCursor::Document);
        // Replacing the selection through a cursor keeps the undo history, which setPlainText()
        // would clear. It also runs this method again from inside the call, now with a text of
        // exactly the limit, and that run updates the counter.
        cursor.insertText(text.left(QuilHomeState::kReportMaxLength));
        cursor.setPosition(position);
        m_field->setTextCursor(cursor);
        return;  // the cut edited it again
    }
    m_counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(QuilHomeState::kReportMaxLength));
}

void HomeReportPage::fitField() {
    // The plain-text layout measures its document in lines, wrapped lines included.
    const int lines = std::clamp(qRound(m_field->document()->size().height()), kMinLines, kMaxLines);
    // Five lines with a spacing of 17 and a chrome of 32 make 117 px. Beyond kMaxLines the height
    // stays and the field scrolls.
    m_field->setFixedHeight(lines * m_field->fontMetrics().lineSpacing() + m_fieldChrome);
}

// Sets each changing widget from the current state, so it can run at any time and in any order
// with other updates. Once the home has gone, the page keeps what it last showed.
void HomeReportPage::render() {
    if (!m_state) {
        return;
    }
    const QuilTheme theme = quilTheme();
    const bool sending = m_state->sending();
    m_mode->setText(m_state->currentModeName());
    m_siteCheck->setEnabled(!sending);
    m_field->setEnabled(!sending);
    // A document counts its closing paragraph mark as a character: an empty one has 1 and shows 0.
    // This matches the number edited() shows.
    m_counter->setText(
        QStringLiteral("%1/%2").arg(m_field->document()->characterCount() - 1).arg(QuilHomeState::kReportMaxLength));
    if (sending) {
        m_send->setText(QStringLiteral("Отправляем…"));
        m_send->setIcon(home_detail::icon(Icon::progress, theme.filledButton.foreground));
    } else {
        m_send->setText(QStringLiteral("Отправить сообщение"));
        m_send->setIcon(home_detail::icon(Icon::arrowNorthEast, theme.filledButton.foreground));
    }
    m_send->setEnabled(!sending);
    const auto& notice = m_state->reportNotice();
    m_notice->setNotice(notice.value_or(QString()));
    // Visibility follows the presence of a notice, not its text, so the empty string set for a
    // missing one never shows as an empty box.
    m_notice->setVisible(notice.has_value());
    m_sent->setVisible(m_state->reportSent());
}

QWidget* makeReportBody(QuilHomeState& state, QWidget* parent) {
    // The page belongs to `parent`, or to the caller if there is none.
    return new HomeReportPage(state, parent);
}

}  // namespace quil
