#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The pieces both update pages are made of: the title bar, the scrolling column and the
// "Подробнее" row.
namespace quil::update_page {

// The widest the pages' content grows; wider windows centre it.
inline constexpr int kContentWidth = 680;

// The title centred over the page's width, with a back button on the left when it has one.
class TitleBar final : public QWidget {
    Q_OBJECT
public:
    TitleBar(const QString& title, QWidget* parent);

    void setBackShown(bool shown);
    QToolButton* backButton() const { return m_back; }

Q_SIGNALS:
    void backRequested();

private:
    QToolButton* m_back;
};

// A scroll area without a frame whose content is one column at most `maxWidth` wide, centred at
// the top; `column` is where the content goes.
QScrollArea* scrollingColumn(QWidget* parent, QVBoxLayout** column, int maxWidth = kContentWidth);

// A line across the column in the outline colour.
QWidget* divider(QWidget* parent);

// A full-width row with its label on the left and a chevron on the right, activated by a click,
// Space or Enter.
class ChevronRow final : public QAbstractButton {
    Q_OBJECT
public:
    ChevronRow(const QString& label, QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace quil::update_page
