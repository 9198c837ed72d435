#include "app/features/dialogs/native_guide_dialog.h"

#include "app/features/dialogs/dialog_layout.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtMath>

namespace quil {

namespace {

QLabel* paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

NativeGuideDialog::NativeGuideDialog(NativeGuide guide, QWidget* parent)
    : DialogView(parent), m_guide(std::move(guide)) {
    setObjectName(QStringLiteral("NativeGuideDialog"));
    DialogLayout layout(this, m_guide.title.isEmpty() ? std::nullopt : std::optional<QString>(m_guide.title));

    auto* content = new QWidget;
    content->setFixedWidth(kTextWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (!m_guide.lead.isEmpty()) {
        column->addWidget(paragraph(m_guide.lead, content));
    }
    m_command = new QTextEdit(content);
    m_command->setObjectName(QStringLiteral("command"));
    m_command->setReadOnly(true);
    m_command->setAcceptRichText(false);
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_command->setLineWrapMode(QTextEdit::WidgetWidth);
    m_command->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_command->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_command->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_command->viewport()->setAutoFillBackground(false);
    // The theme pads text fields for typing in and thickens their border under the focus; the
    // command's box keeps one border and padding of its own (a widget's own style sheet wins), so
    // its height is known before it is shown: the dialog takes its size from it then.
    constexpr int kInset = 1 + 4;
    m_command->setStyleSheet(QStringLiteral("QTextEdit { border-width: 1px; padding: 4px; }"));
    m_command->document()->setDocumentMargin(8);
    m_command->setPlainText(m_guide.command);
    // Measured in the font the application's style sheet gives text boxes.
    m_command->ensurePolished();
    m_command->setFixedWidth(kTextWidth);
    m_command->document()->setTextWidth(kTextWidth - 2 * kInset);
    m_command->setFixedHeight(qCeil(m_command->document()->size().height()) + 2 * kInset);
    column->addWidget(m_command);
    if (!m_guide.closing.isEmpty()) {
        column->addWidget(paragraph(m_guide.closing, content));
    }
    layout.setContent(content);

    m_close = layout.addAction(kClose);
    m_close->setObjectName(QStringLiteral("close"));
    connect(m_close, &QPushButton::clicked, this, [this]() { finish(); });
}

bool showNativeGuide(NativeGuide guide, std::function<void()> closed) {
    RootNavigator* navigator = RootNavigator::of(QApplication::focusWidget());
    if (navigator == nullptr) {
        navigator = rootNavKey.navigator();
    }
    if (navigator == nullptr) {
        closed();
        return false;
    }
    navigator->pushDialog(new NativeGuideDialog(std::move(guide)),
                          [closed = std::move(closed)](const QVariant&) { closed(); });
    return true;
}

}  // namespace quil
