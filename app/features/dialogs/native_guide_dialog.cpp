#include "app/features/dialogs/native_guide_dialog.h"

#include "app/features/dialogs/dialog_layout.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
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

// A read-only text box as high as its wrapped text, whatever frame and padding the style sheet
// gives it: the viewport's size is known only once the style is applied and the box laid out.
class FittedTextBox final : public QTextEdit {
public:
    using QTextEdit::QTextEdit;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTextEdit::resizeEvent(event);
        const int chrome = height() - viewport()->height();
        const int fitted = qCeil(document()->size().height()) + chrome;
        if (fitted != height()) {
            setFixedHeight(fitted);
            // The dialog's scroll area does not hear of its content's new height by itself, and the
            // dialog would keep the size it had before the style applied.
            for (QWidget* above = parentWidget(); above != nullptr; above = above->parentWidget()) {
                if (auto* area = qobject_cast<QAbstractScrollArea*>(above)) {
                    area->updateGeometry();
                    break;
                }
            }
        }
    }
};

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
    m_command = new FittedTextBox(content);
    m_command->setObjectName(QStringLiteral("command"));
    m_command->setReadOnly(true);
    m_command->setAcceptRichText(false);
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_command->setLineWrapMode(QTextEdit::WidgetWidth);
    m_command->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_command->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_command->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_command->setFrameShape(QFrame::StyledPanel);
    m_command->viewport()->setAutoFillBackground(false);
    // The theme's text fields are padded for typing in; a command needs less room around it.
    m_command->setStyleSheet(QStringLiteral("QTextEdit { padding: 4px; }"));
    m_command->document()->setDocumentMargin(8);
    m_command->setPlainText(m_guide.command);
    // A first height, before the style sheet's padding is known.
    const int frame = 2 * m_command->frameWidth();
    m_command->setFixedWidth(kTextWidth);
    m_command->document()->setTextWidth(kTextWidth - frame);
    m_command->setFixedHeight(qCeil(m_command->document()->size().height()) + frame);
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
