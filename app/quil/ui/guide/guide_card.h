#pragma once

#include "app/core/view/text_style.h"

#include <QAbstractButton>
#include <QFrame>
#include <QString>

class QLabel;

namespace quil {

// A wrapped label of plain text (never markup: mode descriptions come from the subscription) in
// `style` and `color`, its lines `lineHeight` times the text size apart; an empty line in `text`
// separates paragraphs.
QLabel* spacedTextLabel(const QString& text, const TextStyle& style, QRgb color, double lineHeight,
                        QWidget* parent);

// The row that folds a guide card: the title on the left, a chevron on the right that turns up
// while the card is open. Activated by a click, Space or Enter.
class GuideCardHeader final : public QAbstractButton {
    Q_OBJECT
public:
    GuideCardHeader(const QString& title, QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// One chapter of the guide: collapsed it shows only the title; expanded, `content` under it.
// The card owns `content`; the page keeps the expanded state and hands it in.
class GuideCard final : public QFrame {
    Q_OBJECT
public:
    GuideCard(const QString& title, QWidget* content, bool expanded, QWidget* parent);

    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    GuideCardHeader* header() const { return m_header; }
    QWidget* content() const { return m_content; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuideCardHeader* m_header;
    QWidget* m_content;
    bool m_expanded = false;
};

}  // namespace quil
