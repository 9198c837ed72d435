/*
 * Checks how the results of opening several video nodes are summed up into one VideoNodeAccess,
 * and what a single open reports. The nodes are plain files in a temporary directory and the
 * opener is a lambda that answers with a chosen errno, so no camera or special permission is
 * needed.
 */
#include "app/core/camera/video_device_nodes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <map>

namespace quil {
namespace {

TEST(VideoDeviceNodesTest, DeniedOnlyWhenNodesExistAndEveryOneRefusesThisUser) {
    struct Case {
        const char* name;
        std::map<QString, int> nodes;  // name → errno of opening it
        VideoNodeAccess expected;
    };
    // One node that opens outweighs a refusal, and a refusal (EACCES or EPERM) outweighs other
    // errors. So ENODEV on video0 with EACCES on video1 gives denied, while EBUSY with ENODEV
    // gives none, as neither is about permission.
    const Case cases[] = {
        {"no node", {}, VideoNodeAccess::none},
        {"only other devices", {{QStringLiteral("audio0"), EACCES}}, VideoNodeAccess::none},
        {"one that opens", {{QStringLiteral("video0"), 0}}, VideoNodeAccess::openable},
        {"refused, not in the group", {{QStringLiteral("video0"), EACCES}}, VideoNodeAccess::denied},
        {"refused by policy", {{QStringLiteral("video0"), EPERM}}, VideoNodeAccess::denied},
        {"one refused, one opens",
         {{QStringLiteral("video0"), EACCES}, {QStringLiteral("video1"), 0}},
         VideoNodeAccess::openable},
        {"busy or gone", {{QStringLiteral("video0"), EBUSY}, {QStringLiteral("video1"), ENODEV}}, VideoNodeAccess::none},
        {"one refused, one gone",
         {{QStringLiteral("video0"), ENODEV}, {QStringLiteral("video1"), EACCES}},
         VideoNodeAccess::denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dev;
        ASSERT_TRUE(dev.isValid());
        for (const auto& [name, error] : c.nodes) {
            // The node must exist in the directory to be found; what opening it gives is decided
            // by the lambda below.
            QFile node(dev.filePath(name));
            ASSERT_TRUE(node.open(QIODevice::WriteOnly));
        }
        QStringList opened;
        const auto open = [&](const QString& path) {
            opened.push_back(path);
            // The map's at() throws for a name the case does not list, so an unexpected path
            // cannot pass unnoticed.
            return c.nodes.at(QFileInfo(path).fileName());
        };
        EXPECT_EQ(videoNodeAccess(dev.path(), open), c.expected);
        // A node of another kind must not even be tried, whatever the summed-up answer is.
        for (const QString& path : opened) {
            EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("video"))) << path.toStdString();
        }
    }
}

TEST(VideoDeviceNodesTest, OpeningReportsTheErrno) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The errno is the return value itself, with 0 for a successful open.
    EXPECT_EQ(openVideoNode(dir.filePath(QStringLiteral("video9"))), ENOENT);
    QFile file(dir.filePath(QStringLiteral("video0")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(openVideoNode(file.fileName()), 0);
}

}  // namespace
}  // namespace quil
