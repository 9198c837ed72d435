/*
 * Answers for the profile core in tests and keeps a record of what it was handed. A validation
 * reads the temporary file, records its content, target path and permission modes, and last writes
 * the target file, so the temporary file must exist before the call.
 */
#include "tests/support/fake_profile_core_service.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace quil::test {

QCoro::Task<Result<Unit, QString>> FakeProfileCoreService::changeOptions(
    SingboxConfigOption document) {
    // A refused document leaves no entry in `options`.
    if (refuseOptions) {
        co_return Failed(*refuseOptions);
    }
    options.push_back(std::move(document));
    co_return unit;
}

QCoro::Task<Result<Unit, QString>> FakeProfileCoreService::validateConfigByPath(QString configPath,
                                                                                QString tempPath) {
    QFile temp(tempPath);
    if (!temp.open(QIODevice::ReadOnly)) {
        co_return Failed(QStringLiteral("ERROR cannot read ") + tempPath);
    }
    const QString content = QString::fromUtf8(temp.readAll());
    // Zeroed, so a failed stat records mode 0 instead of garbage.
    struct stat file {};
    struct stat folder {};
    ::stat(QFile::encodeName(tempPath).constData(), &file);
    ::stat(QFile::encodeName(QFileInfo(tempPath).absolutePath()).constData(), &folder);
    tempFileModes.push_back(file.st_mode & 07777);
    folderModes.push_back(folder.st_mode & 07777);
    validatedContents.append(content);
    configPaths.append(configPath);
    // Checked after the recording, so a refused validation is still logged, but its target file
    // stays untouched.
    if (refuseContent) {
        co_return Failed(*refuseContent);
    }
    QFile out(configPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        co_return Failed(QStringLiteral("ERROR cannot write ") + configPath);
    }
    out.write(("converted:" + content).toUtf8());
    co_return unit;
}

}  // namespace quil::test
