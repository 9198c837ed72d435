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
        m_version = new QLabel(this);
        m_version->setObjectName(QStringLiteral("version"));
        m_version->setAlignment(Qt::AlignCenter);
        layout->addWidget(m_version);
        setAppVersion(version);
    }

    QString versionText() const { return m_version->text(); }
    // The app's version once its information has loaded.
    void setAppVersion(const std::optional<QString>& version) { m_version->setText(version.value_or(QString())); }

private:
    QLabel* m_version;
};

}  // namespace quil
