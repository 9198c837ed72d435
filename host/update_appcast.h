#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quil::host {

// One release an appcast offers: what the user is told (version, notes, size) and what the
// updater fetches and checks (the archive beside the appcast, its length and SHA-256).
struct UpdateEntry {
    QString version;
    std::int64_t build = 0;
    QString platform;
    QString notes;
    QString archiveName;
    QUrl archiveUrl;
    std::int64_t length = 0;
    std::string sha256;  // lower-case hex

    friend bool operator==(const UpdateEntry&, const UpdateEntry&) = default;
};

// The update feed's appcast, shared by the updater and the stand-in service:
//
//   <appcast>
//     <release>
//       <version>1.0.1</version> <build>2</build> <platform>linux-x86_64</platform>
//       <notes>…</notes>
//       <archive href="quilvpn-1.0.1-linux-x86_64.tar.gz" length="…" sha256="…"/>
//     </release>
//   </appcast>
//
// The archive is a gzip-compressed tar lying in the appcast's own folder; its detached CMS
// signature lies beside it as "<archive>.sig". Elements not named here are skipped.
class UpdateAppcast {
public:
    static constexpr qsizetype kMostBytes = 256 * 1024;
    static constexpr qsizetype kMostNotesLength = 4000;
    static constexpr std::int64_t kMostArchiveBytes = std::int64_t{1} << 30;

    // The releases of `xml`, read as the appcast at `appcast`. A release that breaks a rule
    // (version form, build above 0, notes of at most 4000 characters, an archive anywhere but
    // the appcast's folder, a length of 1 byte to 1 GiB, a SHA-256 of 64 hex digits, a field
    // given twice) is left out. Throws FormatException for a document that is not such an
    // appcast, holds a document type (entities) or is larger than 256 KiB.
    static std::vector<UpdateEntry> parse(const QByteArray& xml, const QUrl& appcast);

    // The release of `platform` with the highest build above `installedBuild`, if any.
    static std::optional<UpdateEntry> offer(const std::vector<UpdateEntry>& entries, const QString& platform,
                                            std::int64_t installedBuild);
};

}  // namespace quil::host
