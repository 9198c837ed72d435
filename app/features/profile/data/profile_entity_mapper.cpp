/*
 * Builds the column changes for inserting and for updating a profile row. Both entry points start
 * from `sharedChanges` and let `putRemoteFields` add the remote columns when `asRemote` yields a
 * remote part. Only the insert path goes on to name the identity columns, so a content update
 * cannot switch the active row or move a profile to another address.
 */
#include "app/features/profile/data/profile_entity_mapper.h"

namespace quil {

namespace {

// The `replace` handler turns bytes that are not valid UTF-8 into U+FFFD; the library's default
// handler would throw and fail the whole save.
std::optional<QString> headersText(const std::optional<ProfileHeaders>& headers) {
    if (!headers) {
        return std::nullopt;
    }
    return QString::fromStdString(
        headers->dump(-1, ' ', false, ProfileHeaders::error_handler_t::replace));
}

std::optional<QString> userOverrideText(const std::optional<UserOverride>& user) {
    return user ? std::optional(user->toStr()) : std::nullopt;
}

// The columns both kinds recompute on every content change.
ProfileEntriesCompanion sharedChanges(const ProfileEntity& profile) {
    ProfileEntriesCompanion entry;
    entry.name = profile.name();
    entry.lastUpdate = profile.lastUpdate();
    entry.populatedHeaders = headersText(profile.populatedHeaders());
    entry.profileOverride = profile.profileOverride();
    entry.userOverride = userOverrideText(profile.userOverride());
    return entry;
}

// Without `subInfo` the six subscription columns are set to none together. `readSubscription`
// rebuilds the information only from a complete set, so they must not be filled separately.
void putRemoteFields(ProfileEntriesCompanion& entry, const ProfileEntity::Remote& remote) {
    entry.updateInterval =
        remote.options ? std::optional(remote.options->updateInterval) : std::nullopt;
    const auto& info = remote.subInfo;
    entry.upload = info ? std::optional(info->upload) : std::nullopt;
    entry.download = info ? std::optional(info->download) : std::nullopt;
    entry.total = info ? std::optional(info->total) : std::nullopt;
    entry.expire = info ? std::optional(info->expire) : std::nullopt;
    entry.webPageUrl = info ? info->webPageUrl : std::nullopt;
    entry.supportUrl = info ? info->supportUrl : std::nullopt;
}

}  // namespace

ProfileEntriesCompanion ProfileEntityMapper::toInsertEntry(const ProfileEntity& profile) {
    ProfileEntriesCompanion entry = sharedChanges(profile);
    entry.id = profile.id();
    entry.type = profile.type();
    entry.active = profile.active();
    if (const auto* remote = profile.asRemote()) {
        entry.url = std::optional(remote->url);
        putRemoteFields(entry, *remote);
    }
    return entry;
}

ProfileEntriesCompanion ProfileEntityMapper::toUpdateEntry(const ProfileEntity& profile) {
    ProfileEntriesCompanion entry = sharedChanges(profile);
    if (const auto* remote = profile.asRemote()) {
        putRemoteFields(entry, *remote);
    }
    return entry;
}

}  // namespace quil
