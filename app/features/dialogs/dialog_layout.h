#pragma once

#include <QString>

#include <optional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quil {

// The common frame of the app's dialogs: an optional title, scrollable content and a row of
// text buttons at the bottom right.
class DialogLayout {
public:
    DialogLayout(QWidget* dialog, const std::optional<QString>& title);

    // Puts `content` into the scrollable area (which takes it).
    void setContent(QWidget* content);
    QPushButton* addAction(const QString& label);

private:
    QWidget* m_dialog;
    QVBoxLayout* m_column;
    QHBoxLayout* m_actions;
};

}  // namespace quil
