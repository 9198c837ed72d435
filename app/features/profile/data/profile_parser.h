#pragma once

#include "app/core/time/clock.h"
#include "app/core/utils/result.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/model/profile_failure.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quil {

// Derives a profile's fields from its text content: the header lines at its top, the
// subscription's traffic line, the display name, the update interval and the profile override.
// Never throws: every error becomes `ProfileFailure::unexpected`.
class ProfileParser {
public:
    explicit ProfileParser(const Clock& clock = SystemClock::instance());

    // The only header keys kept, in this order.
    static const QStringList& headerKeys();
    // The keys that may pass from the headers into the profile override.
    static const QStringList& overrideKeys();

    // The accepted header lines among the first ten lines of the (possibly base64) content.
    Result<ProfileHeaders, ProfileFailure> populateHeaders(const QString& content) const;

    // The record with name, update interval, subscription information and profile override
    // recomputed from its headers and user override. Reads the file at `contentPath` only for
    // the fallback name of a local record.
    Result<ProfileEntity, ProfileFailure> parse(const ProfileEntity& profile,
                                                const QString& contentPath) const;

    // A display name from the first link in the content of a known scheme: its fragment when it
    // has one, else the protocol's name; "WireGuard" for a WireGuard configuration, "Unknown"
    // when nothing is recognised.
    static QString protocol(const QString& content);

    // The "subscription-userinfo" value ("upload=…; download=…; total=…; expire=…"), none when
    // upload, download, total or expire is missing. Raises FormatException for an entry without
    // "=" or an expiry beyond the range of dates.
    static std::optional<SubscriptionInfo> parseSubscriptionInfo(const QString& text);

private:
    const Clock& m_clock;
};

}  // namespace quil
