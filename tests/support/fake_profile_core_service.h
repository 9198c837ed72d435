#pragma once

#include "app/features/profile/data/profile_core_service.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace quil::test {

// A core that accepts options and content unless told otherwise. On acceptance it writes the
// profile file as "converted:" + the content it read, so tests can see what it was handed.
class FakeProfileCoreService final : public ProfileCoreService {
public:
    QCoro::Task<Result<Unit, QString>> changeOptions(SingboxConfigOption options) override;
    QCoro::Task<Result<Unit, QString>> validateConfigByPath(QString configPath,
                                                            QString tempPath) override;

    // The next calls fail with this text until cleared.
    std::optional<QString> refuseOptions;
    std::optional<QString> refuseContent;

    std::vector<SingboxConfigOption> options;
    // Content of the temporary file at each validation.
    QStringList validatedContents;
    QStringList configPaths;
    // Permission bits of the temporary file and of its folder at each validation.
    std::vector<unsigned> tempFileModes;
    std::vector<unsigned> folderModes;
};

}  // namespace quil::test
