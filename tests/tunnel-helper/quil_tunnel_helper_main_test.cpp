#include "tunnel-helper/quil_tunnel_helper_main.h"

#include <gtest/gtest.h>

#include "helper_test_support.h"
#include "test_signing.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

// These run the built program itself, as the service manager would.
class TunnelHelperExitTest : public ::testing::Test {
protected:
    std::filesystem::path copy(const std::string& name) {
        return test::copyProgram(QUIL_TUNNEL_HELPER_BINARY, m_dir.path(), name);
    }

    test::TempDir m_dir;
};

TEST_F(TunnelHelperExitTest, NotRootExitsWith77BeforeReadingArguments) {
    // As root, the check is made from a copy run as another user.
    const auto program =
        test::isRoot() ? copy("tunnel-helper") : std::filesystem::path(QUIL_TUNNEL_HELPER_BINARY);
    const auto uid = test::isRoot() ? std::optional<uid_t>(test::kNobody) : std::nullopt;
    EXPECT_EQ(test::runProgram(program, {}, uid), QuilTunnelHelperMain::kExitNotRoot);
    EXPECT_EQ(test::runProgram(program, {"--core-worker"}, uid),
              QuilTunnelHelperMain::kExitNotRoot);
    EXPECT_EQ(test::runProgram(program, {"a", "b", "c"}, uid), QuilTunnelHelperMain::kExitNotRoot);
}

TEST_F(TunnelHelperExitTest, WrongArgumentsExitWith64) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "arguments are read only when started as root";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"--core-worker"},
        {"--core-worker", "/tmp/x", "extra"},
        {"--worker", "/tmp/x"},
        {"serve"},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(test::runProgram(QUIL_TUNNEL_HELPER_BINARY, arguments),
                  QuilTunnelHelperMain::kExitUsage)
            << arguments.size();
    }
}

TEST_F(TunnelHelperExitTest, UnusableOwnSignatureExitsWith78) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "the service role starts only as root";
    }
    EXPECT_EQ(test::runProgram(copy("unsigned"), {}), QuilTunnelHelperMain::kExitConfiguration);
    // Signed, but not through the anchor the build compiled in.
    const auto foreign = copy("foreign");
    test::TestSigningAuthority stranger;
    stranger.sign(foreign, "AB12CD34EF", "local.tarsen.quilvpn.helper");
    EXPECT_EQ(test::runProgram(foreign, {}), QuilTunnelHelperMain::kExitConfiguration);
}

TEST_F(TunnelHelperExitTest, WithoutArgumentsTheSignedBuildServesItsSocket) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "the service role starts only as root";
    }
    // In private mounts, so the service's fixed folders are fresh and nothing real is touched.
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs none /run && mount -t tmpfs none /var/lib || "
        "exit 10\n"
        "\"$0\" & helper=$!\n"
        "for i in $(seq 400); do [ -S /run/tunnel-helper.sock ] && break; sleep 0.05; done\n"
        "[ -S /run/tunnel-helper.sock ] || exit 2\n"
        "kill -0 $helper || exit 3\n"
        "kill $helper\n";
    const int status = test::runProgram("/usr/bin/unshare",
                                        {"--mount", "sh", "-c", script, QUIL_TUNNEL_HELPER_BINARY});
    if (status == 1 || status == 10) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quil::helper
