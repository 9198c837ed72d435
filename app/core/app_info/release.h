#pragma once

#include <QString>

namespace quil {

// The build channel. This build's release name is empty, so it is `general`.
enum class Release { general, googlePlay };

// The channel's value name ("general"), as the banner shows it.
QString toString(Release release);
// The text a build's release name is matched against.
QString releaseKey(Release release);
// The first channel whose key is `buildReleaseName`, else `general`.
Release readRelease(const QString& buildReleaseName = QString());

}  // namespace quil
