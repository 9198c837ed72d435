#include "app/quil/data/manual_ios_update_backend.h"

#include "app/core/error/app_error.h"

#include <QRegularExpression>

namespace quil {
namespace {

std::optional<std::int64_t> buildNumberOf(const QString& text) {
    // At most 18 digits always fit; the sign, blanks and other digits that a number parser would
    // take are not part of a build number.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(R"(\d{1,18})")));
    if (!pattern.match(text).hasMatch()) {
        return std::nullopt;
    }
    return text.toLongLong();
}

}  // namespace

ManualIosUpdateBackend::ManualIosUpdateBackend(AppInfoReader readAppInfo) : m_readAppInfo(std::move(readAppInfo)) {}

QCoro::Task<InstalledApp> ManualIosUpdateBackend::installed() const {
    if (m_disposed) {
        throw StateError(QStringLiteral("Update backend is disposed"));
    }
    // The copy keeps the read valid should the backend go while it waits.
    const AppInfoReader read = m_readAppInfo;
    const AppInfoEntity info = co_await read();
    const auto code = buildNumberOf(info.buildNumber);
    if (!code || info.version.isEmpty() || info.version.size() > kMostVersionLength) {
        throw FormatException(QStringLiteral("Invalid installed version"));
    }
    co_return InstalledApp{.code = *code, .version = info.version};
}

}  // namespace quil
