#include "app/quil/data/native_mac_vpn_permission.h"

#include "app/core/platform/platform_exception.h"

#include <cstdint>
#include <optional>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// A key of the reply, only when it holds the given kind of value.
std::optional<bool> flag(const Json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

std::optional<std::int64_t> number(const Json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// The state a "status" or "register" reply stands for; the checks run in this order, so a
// location problem wins over everything and an approved service over an update.
MacVpnPermission permissionOf(const Json& reply) {
    if (!reply.is_object()) {
        return MacVpnPermission::unavailable;
    }
    const auto status = number(reply, "status");
    if (flag(reply, "installed") == false) {
        return MacVpnPermission::installLocation;
    }
    if (flag(reply, "approved") == true && status == 1) {
        return MacVpnPermission::enabled;
    }
    if (flag(reply, "updating") == true) {
        return MacVpnPermission::updating;
    }
    if (status == 0 || status == 3) {
        return MacVpnPermission::notRegistered;
    }
    if (status == 2) {
        return MacVpnPermission::requiresApproval;
    }
    return MacVpnPermission::unavailable;
}

}  // namespace

QCoro::Task<MacVpnPermission> NativeMacVpnPermission::read(QString method) const {
    // The copy keeps the call's channel valid should this adapter go away while it waits.
    const MethodChannel channel = m_channel;
    std::optional<MacVpnPermission> refused;
    Json reply;
    try {
        reply = co_await channel.invoke(method, nullptr, kReadLimit);
    } catch (const PlatformException& error) {
        if (error.code() == QStringLiteral("HELPER_INSTALL_LOCATION")) {
            refused = MacVpnPermission::installLocation;
        } else if (error.code() == QStringLiteral("UPDATE_BUSY")) {
            refused = MacVpnPermission::updating;
        } else if (error.code() == QLatin1String(kInUseCode)) {
            refused = MacVpnPermission::inUse;
        } else {
            throw;
        }
    }
    if (refused) {
        co_return *refused;
    }
    co_return permissionOf(reply);
}

QCoro::Task<MacVpnPermission> NativeMacVpnPermission::status() const {
    return read(QStringLiteral("status"));
}

QCoro::Task<MacVpnPermission> NativeMacVpnPermission::registerHelper() const {
    return read(QStringLiteral("register"));
}

QCoro::Task<void> NativeMacVpnPermission::openSettings() const {
    const MethodChannel channel = m_channel;
    co_await channel.invoke(QStringLiteral("openApproval"), nullptr, kApprovalLimit);
}

}  // namespace quil
