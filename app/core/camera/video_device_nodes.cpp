/*
 * Tells a refused camera from an absent one by trying to open each video node in name order,
 * stopping at the first that opens.
 */
#include "app/core/camera/video_device_nodes.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quil {

int openVideoNode(const QString& path) {
    // Non-blocking: a busy camera must not hold the event loop; the node is closed at once.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

VideoNodeAccess videoNodeAccess(const QString& directory, const OpenVideoNode& open) {
    const QDir dir(directory);
    bool refused = false;
    // Device nodes are not regular files, so the System filter is needed to list them.
    for (const QString& name : dir.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files, QDir::Name)) {
        const int error = open(dir.filePath(name));
        if (error == 0) {
            return VideoNodeAccess::openable;
        }
        // Other errors leave the answer alone: EBUSY by itself gives none, EBUSY and EACCES
        // together give denied.
        if (error == EACCES || error == EPERM) {
            refused = true;
        }
    }
    return refused ? VideoNodeAccess::denied : VideoNodeAccess::none;
}

}  // namespace quil
