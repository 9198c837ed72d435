#pragma once

#include <QString>

#include <cstdint>

namespace quil {

// A release the service publishes for this app, as the release policy validated it: the version
// users are offered, its notes, and the oldest build that may still be used. Immutable.
class IosPublishedRelease {
public:
    IosPublishedRelease(QString version, QString notes, std::int64_t minSupportedCode)
        : m_version(std::move(version)), m_notes(std::move(notes)), m_minSupportedCode(minSupportedCode) {}

    const QString& version() const { return m_version; }
    const QString& notes() const { return m_notes; }
    std::int64_t minSupportedCode() const { return m_minSupportedCode; }

    friend bool operator==(const IosPublishedRelease&, const IosPublishedRelease&) = default;

private:
    QString m_version;
    QString m_notes;
    std::int64_t m_minSupportedCode;
};

}  // namespace quil
