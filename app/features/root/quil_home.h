#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace quil {

// The home screen. Until the home feature lands it shows the app's name and version.
class QuilHome final : public QWidget {
public:
    explicit QuilHome(const std::optional<QString>& version, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("QuilHome"));
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(QStringLiteral("Quilmar"), this);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        m_version = new QLabel(version.value_or(QString()), this);
        m_version->setObjectName(QStringLiteral("version"));
        m_version->setAlignment(Qt::AlignCenter);
        layout->addWidget(m_version);
    }

    QString versionText() const { return m_version->text(); }

private:
    QLabel* m_version;
};

}  // namespace quil
