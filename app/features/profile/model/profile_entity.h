#pragma once

#include "app/features/profile/model/profile_options.h"
#include "app/features/profile/model/profile_type.h"
#include "app/features/profile/model/subscription_info.h"
#include "app/features/profile/model/user_override.h"

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

namespace quil {

// The accepted header lines of a profile's content, key to value, in the order found.
using ProfileHeaders = nlohmann::ordered_json;

// A stored core profile: a remote one (fetched from an address) or a local one (written by the
// app). Immutable; `copyWith` makes changed copies.
class ProfileEntity {
public:
    struct Remote {
        QString id;
        bool active = false;
        QString name;
        QString url;
        QDateTime lastUpdate;
        std::optional<ProfileOptions> options;
        std::optional<SubscriptionInfo> subInfo;
        std::optional<ProfileHeaders> populatedHeaders;
        std::optional<QString> profileOverride;
        std::optional<UserOverride> userOverride;
    };
    struct Local {
        QString id;
        bool active = false;
        QString name;
        QDateTime lastUpdate;
        std::optional<ProfileHeaders> populatedHeaders;
        std::optional<QString> profileOverride;
        std::optional<UserOverride> userOverride;
    };

    // The fields a copy may change. Absent keeps the old value; for the optional fields a
    // present empty value clears it. `options` and `subInfo` apply to a remote record only.
    struct Changes {
        std::optional<QString> name;
        std::optional<QDateTime> lastUpdate;
        std::optional<std::optional<ProfileOptions>> options;
        std::optional<std::optional<SubscriptionInfo>> subInfo;
        std::optional<std::optional<QString>> profileOverride;
        std::optional<std::optional<UserOverride>> userOverride;
    };

    static ProfileEntity remote(Remote value) { return ProfileEntity(std::move(value)); }
    static ProfileEntity local(Local value) { return ProfileEntity(std::move(value)); }

    ProfileType type() const;
    const Remote* asRemote() const { return std::get_if<Remote>(&m_value); }
    const Local* asLocal() const { return std::get_if<Local>(&m_value); }

    // Calls the function for the record's kind with its fields.
    template <typename OnRemote, typename OnLocal>
    auto map(OnRemote onRemote, OnLocal onLocal) const {
        if (const auto* value = asRemote()) {
            return onRemote(*value);
        }
        return onLocal(std::get<Local>(m_value));
    }

    const QString& id() const;
    bool active() const;
    const QString& name() const;
    const QDateTime& lastUpdate() const;
    const std::optional<ProfileHeaders>& populatedHeaders() const;
    const std::optional<QString>& profileOverride() const;
    const std::optional<UserOverride>& userOverride() const;

    ProfileEntity copyWith(const Changes& changes) const;

    // "ProfileEntity.remote(id: …, …)" with every field of the kind in order. The address of a
    // remote profile shows only its scheme and host: the rest may carry an access token.
    QString toString() const;

    // Same kind and equal fields; header maps are compared by key and value, in any order.
    friend bool operator==(const ProfileEntity& a, const ProfileEntity& b);

private:
    explicit ProfileEntity(std::variant<Remote, Local> value) : m_value(std::move(value)) {}

    std::variant<Remote, Local> m_value;
};

size_t qHash(const ProfileEntity& value, size_t seed = 0);

}  // namespace quil
