// scripts/with-service, the demo run's wrapper: the service beside a command, stopped after it.
#include "quil_build_paths.h"
#include "service/service_codec.h"
#include "service/service_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quil::service {
namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class WithServiceTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Runs the wrapper around a command that records what it was given and exits 3.
    int run() {
        const std::string command = "bash '" + std::string(QUIL_SOURCE_DIR) + "scripts/with-service' '" +
                                    QUIL_SERVICE_BINARY + "' '" + (folder / "service").string() +
                                    "' -- sh -c 'printf \"%s %s %s %s\" \"$QUIL_SERVICE_ORIGIN\" \"$QUIL_SERVICE_CA\" "
                                    "\"$QUIL_OUTSIDE_ORIGIN\" \"$QUIL_CONSOLE_DEVICE_FILE\" > \"$0\"; "
                                    "exit 3' '" + (folder / "seen").string() + "' > /dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int seenPort() {
        const std::string seen = fileText(folder / "seen");
        const auto colon = seen.find(':', seen.find("localhost"));
        return colon == std::string::npos ? 0 : std::atoi(seen.c_str() + colon + 1);
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quil-with-service-" + codec::randomId());
};

TEST_F(WithServiceTest, TheCommandSeesTheServiceWhichEndsWithIt) {
    std::filesystem::create_directories(folder);
    EXPECT_EQ(run(), 3) << "the command's exit status";
    const std::string seen = fileText(folder / "seen");
    const int port = seenPort();
    ASSERT_GT(port, 0) << seen;
    const std::string origin = "https://localhost:" + std::to_string(port);
    const auto data = folder / "service";
    EXPECT_EQ(seen, origin + " " + (data / "ca.pem").string() + " " + origin + " " +
                        (data / "console-device.json").string())
        << "the outside hosts are the service's listener; the demo console device is handed in";
    EXPECT_TRUE(std::filesystem::exists(data / "console-device.json"));
    EXPECT_FALSE(accepts(port)) << "no service left listening";
    EXPECT_FALSE(std::filesystem::exists(folder / "service" / "endpoint.json"));

    EXPECT_EQ(run(), 3);
    EXPECT_EQ(seenPort(), port) << "the last run's port, while free";

    ServiceFixture taken({.port = port});
    EXPECT_EQ(run(), 3);
    EXPECT_NE(seenPort(), port) << "a free port when the last one is taken";
    EXPECT_GT(seenPort(), 0);
}

}  // namespace
}  // namespace quil::service
