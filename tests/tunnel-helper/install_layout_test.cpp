// The installed layout that `cmake --install` makes of this build tree, and that the installed
// worker loads the installed core from it, and only its signed parts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/shared/helper_paths.h"
#include "tunnel-helper/uuid.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (const auto count = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
            text.append(buffer.data(), count);
        }
        ::pclose(pipe);
    }
    return text;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class InstallLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto status = test::runProgram(
            QUIL_CMAKE_COMMAND, {"--install", QUIL_BINARY_DIR, "--prefix", m_prefix.string(),
                                 "--component", "helper"});
        ASSERT_EQ(status, 0);
    }

    test::TempDir m_dir;
    std::filesystem::path m_prefix = m_dir.path() / "opt";
};

TEST_F(InstallLayoutTest, SignedFilesOnlyRootMayChangeSearchingNothingButTheirOwnFolder) {
    const std::string anchor = readText(std::string(QUIL_SIGNING_DIR) + "/anchor.pem");
    const struct {
        const char* file;
        const char* identifier;
    } files[] = {
        {"bin/tunnel-helper", "local.tarsen.quilvpn.helper"},
        {"lib/libnimbrel-core.so", QuilHelperIdentity::kCoreIdentifier},
        {"lib/libnimbrel-api.so", QuilHelperIdentity::kCoreIdentifier},
    };
    const auto helper = m_prefix / "bin/tunnel-helper";
    const QuilHelperIdentity identity(anchor, helper);
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const auto path = m_prefix / f.file;
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        if (test::isRoot()) {
            EXPECT_EQ(status.st_uid, 0u);
        }
        const auto signature = QuilHelperIdentity::signaturePath(path);
        ASSERT_EQ(::stat(signature.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        // Installing copied the signed bytes unchanged.
        EXPECT_TRUE(identity.satisfies(*HelperFiles::read(path), *HelperFiles::read(signature),
                                       identity.requirement(f.identifier)));

        const auto dynamic = output("readelf -d '" + path.string() + "'");
        ASSERT_NE(dynamic.find("Shared library"), std::string::npos) << dynamic;
        for (const char* kind : {"(RUNPATH)", "(RPATH)"}) {
            for (auto at = dynamic.find(kind); at != std::string::npos;
                 at = dynamic.find(kind, at + 1)) {
                const auto line = dynamic.substr(at, dynamic.find('\n', at) - at);
                EXPECT_EQ(line.find(": [/"), std::string::npos) << line;
                EXPECT_EQ(line.find(":/"), std::string::npos) << line;
                EXPECT_NE(line.find("$ORIGIN"), std::string::npos) << line;
            }
        }
    }
}

TEST_F(InstallLayoutTest, InstalledWorkerLoadsTheInstalledCoreAndNothingUnsigned) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "the worker runs as root";
    }
    // The worker accepts only a session folder inside the helper's own folder: in a private
    // mount, so that folder is fresh and nothing of the machine is touched.
    const std::string folder = std::string(helper_paths::kHelperFolder) + "/" + Uuid::random();
    std::ofstream(m_dir.path() / "profile.json") << R"({"outbounds":[{"type":"direct","tag":"d"}]})";
    std::ofstream(m_dir.path() / "request")
        << nlohmann::json{{"certificate", test::clientCertificate()}}.dump() << "\n";
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs none /var/lib || exit 10\n"
        "mkdir -m 0700 -p \"$2\" && cp \"$1/profile.json\" \"$2/\" || exit 11\n"
        "\"$1/opt/bin/tunnel-helper\" --core-worker \"$2\" < \"$1/request\" > \"$1/reply\"\n";
    const auto run = [&] {
        return test::runProgram("/usr/bin/unshare", {"--mount", "sh", "-c", script, "worker",
                                                     m_dir.path().string(), folder});
    };
    const int status = run();
    if (status == 1 || status == 10) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    ASSERT_EQ(status, 0);
    const auto reply = nlohmann::json::parse(readText(m_dir.path() / "reply"));
    EXPECT_TRUE(reply["port"].is_number_integer());
    EXPECT_TRUE(reply["certificate"].get<std::string>().starts_with("-----BEGIN CERTIFICATE-----"));

    // The library the core needs, swapped for other bytes under the same name and signature.
    std::ofstream(m_prefix / "lib/libnimbrel-api.so", std::ios::app) << "x";
    EXPECT_EQ(run(), 70);
    EXPECT_EQ(readText(m_dir.path() / "reply"), "");
}

}  // namespace
}  // namespace quil::helper
