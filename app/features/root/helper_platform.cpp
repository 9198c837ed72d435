/*
 * Describes how the tunnel helper is run on Linux, building its path from the running program's
 * own directory and taking the clipboard from the provider through the given cell.
 */
#include "app/features/root/helper_platform.h"

#include "app/core/utils/clipboard_provider.h"

#include <QCoreApplication>

namespace quil {

HelperPlatform HelperPlatform::linuxRootService(std::shared_ptr<Clipboard> clipboard) {
    return {.kind = Kind::linuxRootService,
            .helperProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/tunnel-helper"),
            .clipboard = std::move(clipboard)};
}

HelperPlatform makeHelperPlatform(CellRef ref) {
    return HelperPlatform::linuxRootService(ref.read(clipboardProvider));
}

}  // namespace quil
