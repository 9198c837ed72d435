#include "app/core/platform/platform_exception.h"

namespace quil {

PlatformException::PlatformException(QString code, std::optional<QString> message,
                                     nlohmann::ordered_json details, std::source_location where)
    : AppError(message.value_or(QString()), where),
      m_code(std::move(code)),
      m_platformMessage(std::move(message)),
      m_details(std::move(details)) {}

QString PlatformException::toString() const {
    // This text reaches log lines, so native handlers put only diagnostics (error domains and
    // codes) into the details, never a secret.
    return QStringLiteral("PlatformException(%1, %2, %3)")
        .arg(m_code, m_platformMessage.value_or(QStringLiteral("null")),
             QString::fromStdString(
                 m_details.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

}  // namespace quil
