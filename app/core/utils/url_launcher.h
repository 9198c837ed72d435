#pragma once

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>

namespace quil {

// Opens addresses outside the app (the default browser for web addresses).
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual bool canLaunch(const QString& address) = 0;
    virtual QCoro::Task<bool> launch(const QString& address) = 0;
};

// The desktop's own opener (xdg-open through Qt's desktop services).
class DesktopUrlLauncher final : public UrlLauncher {
public:
    bool canLaunch(const QString& address) override;
    QCoro::Task<bool> launch(const QString& address) override;
};

}  // namespace quil
