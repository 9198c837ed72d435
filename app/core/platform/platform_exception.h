#pragma once

#include "app/core/error/app_error.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace quil {

// An error the host's native side answered to a channel call (or an incoming call's handler
// raised towards the native side). Code, message and details travel exactly as sent; callers
// branch on the code, so it is never rewritten.
class PlatformException : public AppError {
public:
    PlatformException(QString code, std::optional<QString> message = std::nullopt,
                      nlohmann::ordered_json details = nullptr,
                      std::source_location where = std::source_location::current());

    std::string_view kindName() const override { return "PlatformException"; }
    QString toString() const override;
    std::optional<QString> platformCode() const override { return m_code; }

    const QString& code() const { return m_code; }
    // The native side may send no message at all, which callers treat apart from an empty one.
    const std::optional<QString>& platformMessage() const { return m_platformMessage; }
    const nlohmann::ordered_json& details() const { return m_details; }

private:
    QString m_code;
    std::optional<QString> m_platformMessage;
    nlohmann::ordered_json m_details;
};

}  // namespace quil
