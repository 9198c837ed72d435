#pragma once

#include <QPointer>
#include <QWidget>

namespace quil {

class DialogView;

// Covers the navigator behind a dialog: dims it, takes every click, and closes the dialog
// without a result when the click lands outside it.
class ModalBarrier final : public QWidget {
    Q_OBJECT
public:
    ModalBarrier(DialogView* dialog, QWidget* parent);

    DialogView* dialog() const { return m_dialog; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<DialogView> m_dialog;
};

}  // namespace quil
