/*
 * Spells the build channel in two ways and reads one of them back: readRelease inverts releaseKey,
 * not toString, so "google-play" gives googlePlay while "googlePlay" falls back to general.
 */
#include "app/core/app_info/release.h"

#include <array>

namespace quil {

QString toString(Release release) {
    return release == Release::googlePlay ? QStringLiteral("googlePlay") : QStringLiteral("general");
}

QString releaseKey(Release release) {
    return release == Release::googlePlay ? QStringLiteral("google-play") : QStringLiteral("general");
}

Release readRelease(const QString& buildReleaseName) {
    // A new channel has to be listed here too, or its key reads as general.
    for (const Release release : std::array{Release::general, Release::googlePlay}) {
        if (releaseKey(release) == buildReleaseName) {
            return release;
        }
    }
    return Release::general;
}

}  // namespace quil
