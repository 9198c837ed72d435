#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace quil {

// A view that only holds one child filling it: the form of the gates and wrappers whose own
// behaviour belongs to features not in the app yet.
class PassThroughView : public QWidget {
public:
    PassThroughView(const QString& name, QWidget* child, QWidget* parent = nullptr) : QWidget(parent), m_child(child) {
        setObjectName(name);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
    }

    QWidget* child() const { return m_child; }

private:
    QWidget* m_child;
};

}  // namespace quil
