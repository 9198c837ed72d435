#pragma once

#include "app/core/app_info/environment.h"
#include "app/core/app_info/release.h"

#include <QString>

namespace quil {

// The installed app's identity, read once at start-up and kept for the run.
struct AppInfoEntity {
    QString name;
    QString version;
    QString buildNumber;
    Release release = Release::general;
    QString operatingSystem;
    QString operatingSystemVersion;
    Environment environment = Environment::prod;

    // The user agent of the download client.
    QString userAgent() const;
    // The three-line start-up banner.
    QString format() const;
    QString toString() const;

    friend bool operator==(const AppInfoEntity&, const AppInfoEntity&) = default;
};

}  // namespace quil
