/*
 * Rebuilds a profile record from its stored row, decoding the text columns first and then choosing
 * the local or remote form by the row's type. A value that cannot be decoded raises an error, so
 * no half-read record reaches the caller.
 */
#include "app/features/profile/data/profile_entry_mapper.h"

#include "app/core/error/app_error.h"

namespace quil {

namespace {

std::optional<ProfileHeaders> readHeaders(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    // The JSON library's own exception is translated here, so callers meet a FormatException for
    // bad syntax and for a wrong shape alike.
    ProfileHeaders headers;
    try {
        headers = ProfileHeaders::parse(text->toStdString());
    } catch (const ProfileHeaders::exception& error) {
        throw FormatException(QString::fromUtf8(error.what()));
    }
    // Texts such as `[]` or `null` parse without error, so the shape needs its own test.
    if (!headers.is_object()) {
        throw FormatException(QStringLiteral("Stored profile headers are not a JSON object"));
    }
    return headers;
}

std::optional<SubscriptionInfo> readSubscription(const ProfileEntry& row) {
    // The four figures count only as a set: a row with upload, download and total but no expiry
    // reads back without subscription information. The two links may be missing.
    if (!row.upload || !row.download || !row.total || !row.expire) {
        return std::nullopt;
    }
    return SubscriptionInfo{*row.upload, *row.download,  *row.total,
                            *row.expire, row.webPageUrl, row.supportUrl};
}

}  // namespace

ProfileEntity ProfileEntryMapper::toEntity(const ProfileEntry& row) {
    auto headers = readHeaders(row.populatedHeaders);
    auto user = UserOverride::fromStr(row.userOverride);
    if (row.type == ProfileType::local) {
        return ProfileEntity::local({row.id, row.active, row.name, row.lastUpdate,
                                     std::move(headers), row.profileOverride, std::move(user)});
    }
    if (!row.url) {
        throw FormatException(QStringLiteral("A stored remote profile has no address"));
    }
    std::optional<ProfileOptions> options;
    if (row.updateInterval) {
        options = ProfileOptions{*row.updateInterval};
    }
    return ProfileEntity::remote({row.id, row.active, row.name, *row.url, row.lastUpdate, options,
                                  readSubscription(row), std::move(headers), row.profileOverride,
                                  std::move(user)});
}

}  // namespace quil
