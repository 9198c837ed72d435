/*
 * Checks and opens addresses with QUrl and Qt's desktop services, parsing strictly in both steps.
 */
#include "app/core/utils/url_launcher.h"

#include <QDesktopServices>
#include <QUrl>

namespace quil {

bool DesktopUrlLauncher::canLaunch(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // A relative text such as "page.html" is a valid QUrl, so the scheme is tested as well.
    return url.isValid() && !url.scheme().isEmpty();
}

QCoro::Task<bool> DesktopUrlLauncher::launch(const QString& address) {
    co_return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

}  // namespace quil
