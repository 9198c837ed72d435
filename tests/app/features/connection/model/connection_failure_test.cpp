/*
 * Checks how a connection failure is derived from a core status, and how it is printed, presented
 * to the user and compared. Most tests walk a table of inputs and expected results, so a new kind
 * of failure needs a row in each table it affects. The alert decides first and the message text
 * second: the same tunnel error becomes a different failure under another alert.
 */
#include "app/features/connection/model/connection_failure.h"

#include "app/gen/translations.h"
#include "app/singbox/model/core_status.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Contains both a tunnel word and a refusal, and is reused below under several alerts to show that
// the text alone does not decide the failure.
const QString kTunDenied = QStringLiteral("start inbound/tun[tun-in]: operation not permitted");

// Either half alone is not enough: a tunnel whose address is in use and a socket that is not
// permitted both give false. A null string and an absent one also give false.
TEST(ConnectionFailureTest, PrivilegeTestNeedsBothTunAndRefusalWordsInAnyCase) {
    const struct {
        std::optional<QString> text;
        bool expected;
    } cases[] = {
        {kTunDenied, true},
        {QStringLiteral("configure TUN INTERFACE: PERMISSION DENIED"), true},
        {QStringLiteral("inbound/tun: address in use"), false},
        {QStringLiteral("open socket: operation not permitted"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // An absent text is printed as "none", so a failing row can still be told from the one
        // with a null string.
        EXPECT_EQ(isTunnelPrivilegeFailure(c.text), c.expected) << c.text.value_or("none").toStdString();
    }
}

// Without an alert there is no failure, even when a stopped status has a message. The three alerts
// about starting or creating the service turn the tunnel refusal into a missing privilege, while
// startCommandServer with the same text stays unexpected.
TEST(ConnectionFailureTest, CoreAlertsMapToFailures) {
    const auto unexpected = [](const char* text) {
        // Unexpected failures made from an alert carry the text "alert - message", as in
        // "alreadyStarted - twice". A missing message is written as "null", giving "startService -
        // null".
        return ConnectionFailure::unexpected(CaughtError(QString::fromUtf8(text)));
    };
    const struct {
        CoreStatus status;
        // Empty means the status is not a failure at all.
        std::optional<ConnectionFailure> expected;
    } cases[] = {
        {CoreStatus::started(), std::nullopt},
        {CoreStatus::stopped(std::nullopt, QStringLiteral("done")), std::nullopt},
        {CoreStatus::stopped(CoreAlert::startService, kTunDenied), ConnectionFailure(MissingPrivilege{})},
        {CoreStatus::stopped(CoreAlert::createService, kTunDenied), ConnectionFailure(MissingPrivilege{})},
        {CoreStatus::stopped(CoreAlert::startFailed, kTunDenied), ConnectionFailure(MissingPrivilege{})},
        {CoreStatus::stopped(CoreAlert::requestVPNPermission, kTunDenied),
         ConnectionFailure(MissingVpnPermission{kTunDenied})},
        {CoreStatus::stopped(CoreAlert::startCommandServer, kTunDenied),
         unexpected("startCommandServer - start inbound/tun[tun-in]: operation not permitted")},
        {CoreStatus::stopped(CoreAlert::emptyConfiguration, QStringLiteral("bad json")),
         ConnectionFailure(InvalidConfig{QStringLiteral("bad json")})},
        {CoreStatus::stopped(CoreAlert::requestNotificationPermission),
         ConnectionFailure(MissingNotificationPermission{})},
        {CoreStatus::stopped(CoreAlert::alreadyStarted, QStringLiteral("twice")), unexpected("alreadyStarted - twice")},
        {CoreStatus::stopped(CoreAlert::startService), unexpected("startService - null")},
    };
    for (const auto& c : cases) {
        const auto actual = getCoreAlert(c.status);
        // Must be an assertion that stops the test: if only the actual side held a failure, the
        // comparison below would dereference an empty optional.
        ASSERT_EQ(actual.has_value(), c.expected.has_value()) << c.status.toString().toStdString();
        if (actual) {
            EXPECT_EQ(*actual, *c.expected) << actual->toString().toStdString();
        }
    }
}

// Pins the exact text of each failure. Absent fields are printed as null instead of being left
// out, and a nested option failure is printed in its own full form.
TEST(ConnectionFailureTest, TextForms) {
    // Shared by the row for invalid options, whose text must embed this failure's own text.
    const auto option = ConfigOptionFailure::missingWarp();
    const struct {
        ConnectionFailure failure;
        QString text;
    } cases[] = {
        {ConnectionFailure::unexpected(), "ConnectionFailure.unexpected(error: null, stackTrace: null)"},
        {ConnectionFailure::unexpected(CaughtError(QStringLiteral("x - y"))),
         "ConnectionFailure.unexpected(error: x - y, stackTrace: null)"},
        {ConnectionFailure(MissingVpnPermission{}), "ConnectionFailure.missingVpnPermission(message: null)"},
        {ConnectionFailure(MissingNotificationPermission{QStringLiteral("m")}),
         "ConnectionFailure.missingNotificationPermission(message: m)"},
        {ConnectionFailure(MissingPrivilege{}), "ConnectionFailure.missingPrivilege()"},
        {ConnectionFailure(InvalidConfigOption{std::nullopt, option}),
         "ConnectionFailure.invalidConfigOption(message: null, configOptionFailure: "
         "ConfigOptionFailure.missingWarp())"},
        {ConnectionFailure(InvalidConfig{QStringLiteral("m")}), "ConnectionFailure.invalidConfig(message: m)"},
        {ConnectionFailure(MissingWarpLicense{}), "ConnectionFailure.missiingWarpLicense()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.toString(), c.text);
    }
}

// An unexpected failure shows its error's text as the message and has no message when there is no
// error. An invalid option failure takes its title from the option failure inside it, here
// "Missing WARP config".
TEST(ConnectionFailureTest, PresentsTranslatedTitlesAndMessages) {
    // Built without a locale, which gives the English texts that the rows spell out.
    const Translations t;
    // A real error object is presented with its type in front, "StateError: core gone", whereas a
    // plain caught text appears as it is.
    const ErrorPtr caught = ErrorPtr::make(StateError(QStringLiteral("core gone")));
    const struct {
        ConnectionFailure failure;
        FailurePresentation expected;
    } cases[] = {
        {ConnectionFailure::unexpected(CaughtError(QStringLiteral("startService - x"))),
         {"Unexpected failure", QStringLiteral("startService - x")}},
        {ConnectionFailure::unexpected(CaughtError(caught)), {"Unexpected failure", QStringLiteral("StateError: core gone")}},
        {ConnectionFailure::unexpected(), {"Unexpected failure", std::nullopt}},
        {ConnectionFailure(MissingVpnPermission{QStringLiteral("m")}), {"Missing VPN permission", QStringLiteral("m")}},
        {ConnectionFailure(MissingNotificationPermission{}), {"Missing notification permission", std::nullopt}},
        {ConnectionFailure(MissingPrivilege{}),
         {"Missing privilege", t.errors().singbox().missingPrivilegeMsg()}},
        {ConnectionFailure(InvalidConfigOption{std::nullopt, ConfigOptionFailure::missingWarp()}),
         {"Missing WARP config", std::nullopt}},
        {ConnectionFailure(InvalidConfig{QStringLiteral("m")}), {"Invalid configuration", QStringLiteral("m")}},
        {ConnectionFailure(MissingWarpLicense{}), {"Warp license", t.errors().warp().missingLicenseMsg()}},
    };
    for (const auto& c : cases) {
        // The longer messages are compared with the translation itself, so rewording them does not
        // break this test, but changing a title does.
        EXPECT_EQ(c.failure.present(t), c.expected) << c.failure.toString().toStdString();
    }
}

TEST(ConnectionFailureTest, OnlyUnexpectedLeadsToItsErrorAndEqualityIsStructural) {
    const ErrorPtr caught = ErrorPtr::make(StateError(QStringLiteral("core gone")));
    // Carries both an error object and a trace, so the checks below can follow the error through
    // the failure.
    const auto failure = ConnectionFailure::unexpected(CaughtError(caught), StackTrace::current());
    EXPECT_EQ(failure.failureKind(), FailureKind::unexpected);
    EXPECT_EQ(failure.wrapped(), caught);
    // A caught text has no error object behind it, so there is nothing to lead to.
    EXPECT_FALSE(ConnectionFailure::unexpected(CaughtError(QStringLiteral("text"))).wrapped());
    // Failures with a known cause are of another kind, and they lead to no inner error.
    EXPECT_EQ(ConnectionFailure(MissingPrivilege{}).failureKind(), FailureKind::expectedMeasured);
    EXPECT_FALSE(ConnectionFailure(MissingPrivilege{}).wrapped());

    // Thrown and caught through ErrorPtr, a classifier still sees the kind and the error.
    const ErrorPtr thrown = ErrorPtr::make(failure);
    // The failure's concrete type must survive being wrapped in an ErrorPtr; otherwise code that
    // catches it could not tell it from other errors.
    ASSERT_NE(thrown.as<ConnectionFailure>(), nullptr);
    // Asked through the ErrorPtr, the failure still gives its inner error and not itself.
    EXPECT_EQ(thrown->wrapped(), caught);

    // The same error rebuilt compares equal; a different trace does not.
    const ErrorPtr again = ErrorPtr::make(StateError(QStringLiteral("core gone")));
    // The two pointers hold separate objects with the same text, so equality must look at the
    // errors and not at their addresses.
    EXPECT_EQ(ConnectionFailure::unexpected(CaughtError(caught)), ConnectionFailure::unexpected(CaughtError(again)));
    // The same error with an empty trace and with a captured one makes two different failures.
    EXPECT_NE(ConnectionFailure::unexpected(CaughtError(caught), StackTrace()),
              ConnectionFailure::unexpected(CaughtError(caught), StackTrace::current()));
    // The message of an invalid option failure is ignored.
    EXPECT_EQ(ConnectionFailure(InvalidConfigOption{QStringLiteral("a"), ConfigOptionFailure::missingWarp()}),
              ConnectionFailure(InvalidConfigOption{std::nullopt, ConfigOptionFailure::missingWarp()}));
    // Neither has a message, so only the kind of failure tells them apart.
    EXPECT_NE(ConnectionFailure(MissingVpnPermission{}), ConnectionFailure(MissingNotificationPermission{}));
}

}  // namespace
}  // namespace quil
