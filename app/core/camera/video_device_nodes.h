#pragma once

#include <QString>

#include <functional>

namespace quil {

// What this user may do with the machine's video capture nodes ("/dev/video*"). Linux asks no
// one for camera permission: access is the node's file mode, usually the group "video". A node
// that exists but refuses this user is the one case the app calls "permission denied".
enum class VideoNodeAccess {
    // No node, or none that works.
    none,
    // At least one node exists and every one refuses this user.
    denied,
    // At least one node opens.
    openable,
};

// Opens one node for reading and writing and closes it again: 0, or the errno of the failure.
using OpenVideoNode = std::function<int(const QString& path)>;
int openVideoNode(const QString& path);

VideoNodeAccess videoNodeAccess(const QString& directory = QStringLiteral("/dev"),
                                const OpenVideoNode& open = openVideoNode);

}  // namespace quil
