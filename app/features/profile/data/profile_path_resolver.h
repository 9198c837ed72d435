#pragma once

#include <QString>

namespace quil {

// Where the profile files live: "configs" in the app's working folder, one "<id>.json" per
// profile, and "<id>.tmp.json" for content on its way to the core.
class ProfilePathResolver {
public:
    explicit ProfilePathResolver(QString workingDir) : m_workingDir(std::move(workingDir)) {}

    QString directory() const;
    QString file(const QString& id) const;
    // `file` of id + ".tmp", so the name ends in ".tmp.json".
    QString tempFile(const QString& id) const;

private:
    QString m_workingDir;
};

}  // namespace quil
