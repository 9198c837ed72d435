#include "tunnel-helper/quil_helper_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper_test_support.h"
#include "test_signing.h"
#include "tunnel-helper/code_requirement.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"

namespace quil::helper {
namespace {

constexpr const char* kTeam = "AB12CD34EF";

class QuilHelperIdentityTest : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = m_dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    QuilHelperIdentity identitySignedBy(const std::string& team) {
        const auto self = file("helper", "helper bytes");
        m_authority.sign(self, team, "local.tarsen.quilvpn.helper");
        return QuilHelperIdentity(m_authority.anchorPem(), self);
    }

    bool satisfies(const QuilHelperIdentity& identity, const std::filesystem::path& path,
                   const std::string& requirement) {
        return identity.satisfies(*HelperFiles::read(path),
                                  *HelperFiles::read(QuilHelperIdentity::signaturePath(path)),
                                  requirement);
    }

    test::TempDir m_dir;
    test::TestSigningAuthority m_authority;
};

TEST_F(QuilHelperIdentityTest, RequirementNamesTheOwnTeamAndTheGivenIdentifier) {
    EXPECT_EQ(identitySignedBy(kTeam).requirement("local.tarsen.quilvpn"),
              "anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\" and "
              "identifier \"local.tarsen.quilvpn\"");
}

TEST_F(QuilHelperIdentityTest, MalformedTeamIdsMakeTheHelperUnsigned) {
    for (const char* team : {"AB12CD34E", "AB12CD34EF1", "ab12CD34EF", "AB12CD34E-"}) {
        try {
            identitySignedBy(team).requirement("local.tarsen.quilvpn");
            ADD_FAILURE() << team;
        } catch (const HelperError& error) {
            EXPECT_EQ(error.kind(), HelperErrorKind::unsignedCode) << team;
        }
    }
}

TEST_F(QuilHelperIdentityTest, OwnSignatureMissingOrFromAnotherAnchorIsUnsigned) {
    const auto self = file("helper", "helper bytes");
    EXPECT_THROW(QuilHelperIdentity(m_authority.anchorPem(), self).requirement("x"), HelperError);
    test::TestSigningAuthority stranger;
    stranger.sign(self, kTeam, "local.tarsen.quilvpn.helper");
    EXPECT_THROW(QuilHelperIdentity(m_authority.anchorPem(), self).requirement("x"), HelperError);
}

TEST_F(QuilHelperIdentityTest, AdmitsOnlyTheSameTeamAndIdentifierOverTheExactBytes) {
    const auto identity = identitySignedBy(kTeam);
    const auto requirement = identity.requirement(QuilHelperIdentity::kClientIdentifier);

    const auto app = file("app", "app bytes");
    m_authority.sign(app, kTeam, QuilHelperIdentity::kClientIdentifier);
    EXPECT_TRUE(satisfies(identity, app, requirement));

    const auto otherTeam = file("other-team", "app bytes");
    m_authority.sign(otherTeam, "ZZ12CD34EF", QuilHelperIdentity::kClientIdentifier);
    EXPECT_FALSE(satisfies(identity, otherTeam, requirement));

    const auto otherIdentifier = file("other-id", "app bytes");
    m_authority.sign(otherIdentifier, kTeam, QuilHelperIdentity::kCoreIdentifier);
    EXPECT_FALSE(satisfies(identity, otherIdentifier, requirement));

    const auto modified = file("modified", "app bytes");
    m_authority.sign(modified, kTeam, QuilHelperIdentity::kClientIdentifier);
    std::ofstream(modified, std::ios::app) << "!";
    EXPECT_FALSE(satisfies(identity, modified, requirement));

    test::TestSigningAuthority stranger;
    const auto foreign = file("foreign", "app bytes");
    stranger.sign(foreign, kTeam, QuilHelperIdentity::kClientIdentifier);
    EXPECT_FALSE(satisfies(identity, foreign, requirement));

    EXPECT_FALSE(identity.satisfies("app bytes", "not a signature", requirement));
    EXPECT_FALSE(satisfies(identity, app, "identifier \"local.tarsen.quilvpn\""));
}

TEST(CodeRequirementTest, ParsesOnlyItsOwnForm) {
    const auto text = CodeRequirement::text("AB12CD34EF", "local.tarsen.quilvpn");
    const auto parsed = CodeRequirement::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->teamId, "AB12CD34EF");
    EXPECT_EQ(parsed->identifier, "local.tarsen.quilvpn");
    EXPECT_FALSE(CodeRequirement::parse(text + " or anchor apple"));
    EXPECT_FALSE(CodeRequirement::parse(CodeRequirement::text("ab12cd34ef", "x")));
}

TEST(QuilHelperIdentityExecutableTest, IsTheRunningProgram) {
    const auto self = QuilHelperIdentity::executableUrl();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "tunnel-helper-tests");
}

}  // namespace
}  // namespace quil::helper
