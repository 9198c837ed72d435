/*
 * Drives PersonalAccess against the scripted HTTP origin and record store of an AccessApiFixture,
 * through activation, status calls, revocation, invitation replacement, failed storage and
 * disposal. A test scripts replies per path, makes a model, settles each returned future and then
 * compares the model's state and message with the requests sent and the record stored. A restart
 * is played by making a second model over the same fixture, so what it knows of the first comes
 * from the record. When a test ends, the secrets noted from its fixtures are searched for in the
 * captured log.
 */
#include "app/quil/domain/personal_access.h"

#include "app/core/container/cell_text.h"
#include "app/quil/domain/access_rules.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <set>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::AccessApiFixture;
using test::accessError;
using test::invitationLinkOf;
using test::invitationReply;
using test::kAccessUser;
using test::kOtherAccessUser;
using test::ScriptedReply;
using test::sessionReply;
using test::statusReply;
using State = PersonalAccessState;

// The exact sentences message() has to return. They are compared as whole strings, so new wording
// in the model has to be repeated here.
const QString kReadFailed = QStringLiteral("Не удалось прочитать сохранённый доступ. Повторите попытку.");
const QString kWriteFailed = QStringLiteral("Не удалось сохранить доступ на устройстве. Повторите попытку.");
const QString kActivationPending = QStringLiteral("Сначала завершите предыдущую активацию — её ответ мог не дойти.");
const QString kGeneral = QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз.");
const QString kRevoked = QStringLiteral("Доступ отключён администратором.");
const QString kInvitationGone =
    QStringLiteral("Приглашение уже использовано или больше не действует. Попросите новую ссылку.");

// A reply the origin cuts off after a few bytes: the service acted, the answer never arrives.
ScriptedReply lost(ScriptedReply reply) {
    // The reply came in by value, so the caller's copy stays whole and can be scripted again as
    // the complete answer to a repeated request.
    reply.cutAfter = 5;
    return reply;
}

// The record's session member. The grant is derived from the user because a session carrying
// another user's grant makes the record unreadable. Member order matters too: ordered_json objects
// are equal only when their members come in the same order.
Json sessionMap(const std::string& user, bool ready, bool merid = false) {
    return {{"user_id", user}, {"grant", test::accessGrantOf(user)}, {"ready", ready}, {"merid", merid}};
}

// The full record with null for each part that is not held, so record(nullptr) is what remains
// after a refused claim. That differs from Json(), which storedRecord() gives when nothing was
// ever written.
Json record(Json session, bool revoked = false, Json claim = nullptr, Json replace = nullptr) {
    return {{"schema", 1},
            {"session", std::move(session)},
            {"revoked", revoked},
            {"pending_claim", std::move(claim)},
            {"pending_replace", std::move(replace)}};
}

// Waits for the operation and passes on its bool, so EXPECT_FALSE(settle(...)) reads as the
// operation's own answer.
bool settle(const SharedFuture<bool>& operation) {
    return test::waitReady(operation);
}
void settle(const SharedFuture<void>& operation) {
    test::waitReady(operation);
}

// Every test ends by checking that no log line of its run shows a grant or a claim secret of
// the access APIs it noted.
class AccessLogTest : public ::testing::Test {
protected:
    // Call this after the run's requests and before TearDown(): claim secrets are made by the
    // model and can be learnt only from the activation bodies it sent. Both users' grants are
    // noted whichever was used, and the set absorbs the secret that a resent claim repeats.
    void noteSecrets(const AccessApiFixture& api) {
        m_secrets.insert(test::accessGrantOf(kAccessUser));
        m_secrets.insert(test::accessGrantOf(kOtherAccessUser));
        for (const auto& body : api.bodiesSentTo("activate")) {
            m_secrets.insert(body.value("claim_secret", std::string()));
        }
    }
    void TearDown() override {
        for (const auto& record : log.records()) {
            // The error's text is joined to the message, so a secret that appears only in an
            // attached error is found as well.
            const std::string text =
                (record.message + (record.error ? record.error->toString() : QString())).toStdString();
            for (const auto& secret : m_secrets) {
                // Looks for the last 20 characters only, so a secret logged without its beginning
                // still counts as shown. For a claim secret of 43 characters that is characters 24
                // to 43.
                EXPECT_EQ(text.find(secret.substr(secret.size() - 20)), std::string::npos) << text;
            }
        }
    }

    // A base-class member, so it is built before a derived fixture's api and outlives it.
    test::LogCapture log;

private:
    std::set<std::string> m_secrets;
};

// Tables of whole runs, each over an access API of its own.
using PersonalAccessRunsTest = AccessLogTest;

class PersonalAccessTest : public AccessLogTest {
protected:
    void TearDown() override {
        // Must come before the base TearDown(), which checks only the secrets noted so far. The
        // api is still alive here, as members go when the test object is destroyed.
        noteSecrets(api);
        AccessLogTest::TearDown();
    }

    // Returns a model whose restore has ended. Calling it again in the same test stands for the
    // next start of the app, as the new model reads the record the earlier one left.
    std::shared_ptr<PersonalAccess> started() {
        auto access = api.makeAccess();
        settle(access->initialize());
        return access;
    }

    // A model whose session was stored by an activation through the API.
    std::shared_ptr<PersonalAccess> activated(bool ready, const std::string& user = kAccessUser) {
        // The ready flag picks where the model ends: true leaves it usable, false leaves it
        // provisioning until a status reply says ready.
        api.origin.script(AccessApiFixture::path("activate"), sessionReply(user, ready));
        auto access = started();
        EXPECT_TRUE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
        return access;
    }

    // What every listener would see, one entry per notification.
    Subscription recordStates(const std::shared_ptr<PersonalAccess>& access, QStringList& heard) {
        // The listener gets a plain pointer: a shared_ptr kept inside the model's own listener
        // would keep the model alive for good. The list is captured by reference, so it must be
        // declared before the subscription, as the tests do, to be destroyed after it.
        PersonalAccess* model = access.get();
        return access->addListener([model, &heard]() { heard << model->toString(); });
    }

    AccessApiFixture api;
};

// Follows one access from nothing to usable, with the record checked after each step: activation
// leaves it provisioning, the first status call changes nothing, and the second makes it usable.
TEST_F(PersonalAccessTest, ActivationThroughProvisioningToUsableIsStoredAtEachStep) {
    api.origin.script(AccessApiFixture::path("activate"), sessionReply(kAccessUser, false));
    api.origin.script(AccessApiFixture::path("seen"),
                      std::vector{statusReply(kAccessUser, false), statusReply(kAccessUser, true)});
    auto access = started();
    EXPECT_EQ(access->state(), State::noAccess);
    EXPECT_EQ(api.storedRecord(), Json()) << "a restore writes nothing";
    QStringList heard;
    const auto listening = recordStates(access, heard);

    EXPECT_TRUE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("  Анна "))));
    // One notification at the start and one at the end. The record writes in between are not
    // announced.
    EXPECT_EQ(heard, (QStringList{QStringLiteral("PersonalAccess(no access, busy)"),
                                  QStringLiteral("PersonalAccess(provisioning)")}));
    EXPECT_TRUE(access->holdsSession());
    EXPECT_FALSE(access->usable());
    // The session is written while the claim is still in the record. An interruption therefore
    // leaves either a claim to send again or a session to use, which
    // EachFailedWriteIsFinishedByTheNextStart plays through.
    EXPECT_EQ(api.recordWrites(), 3) << "the claim, the session, the claim dropped";
    EXPECT_EQ(api.storedRecord(), record(sessionMap(kAccessUser, false)));

    const auto claims = api.bodiesSentTo("activate");
    ASSERT_EQ(claims.size(), 1u);
    const Json& claim = claims[0];
    std::vector<std::string> keys;
    // items() walks an ordered_json object in the order of the text, so this pins the order of the
    // members in the request body as well as their names.
    for (const auto& item : claim.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "name", "claim_id", "claim_secret", "device"}));
    EXPECT_EQ(claim["token"], invitationToken(invitationLinkOf('1')).toStdString());
    EXPECT_EQ(claim["name"], "Анна") << "trimmed";
    EXPECT_TRUE(isAccessId(QString::fromStdString(claim["claim_id"])));
    EXPECT_TRUE(isClaimSecret(QString::fromStdString(claim["claim_secret"])));
    EXPECT_EQ(claim["device"]["platform"], "macos");
    EXPECT_EQ(claim["device"]["version"], "1.4.0+27");

    EXPECT_TRUE(settle(access->synchronize()));
    EXPECT_EQ(access->state(), State::provisioning);
    EXPECT_EQ(api.recordWrites(), 3) << "an unchanged status writes nothing";
    const auto seen = api.requestsTo("seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + test::accessGrantOf(kAccessUser));
    // A status call describes the device with the same map as the claim did.
    EXPECT_EQ(Json::parse(seen[0].body)["device"], claim["device"]);

    EXPECT_TRUE(settle(access->synchronize()));
    EXPECT_TRUE(access->usable());
    EXPECT_EQ(api.storedRecord(), record(sessionMap(kAccessUser, true)));
    EXPECT_EQ(cellText(access), QStringLiteral("PersonalAccess(usable)"));

    EXPECT_TRUE(settle(access->activate(invitationLinkOf('2'), QStringLiteral("Борис"))))
        << "a held session needs no activation";
    EXPECT_EQ(api.requestsTo("activate").size(), 1u);

    // A second model over the same record: it must come up usable with an equal session before any
    // request of its own.
    auto nextStart = started();
    EXPECT_EQ(nextStart->state(), State::usable);
    EXPECT_EQ(nextStart->session(), access->session());
}

TEST_F(PersonalAccessTest, ALostActivationAnswerIsResentWithTheSameClaim) {
    const ScriptedReply session = sessionReply(kAccessUser, false);
    // Two cut answers and a whole one, so the claim goes out three times: with the first
    // activate(), with the repeat for the same link, and with synchronize() after the restart.
    api.origin.script(AccessApiFixture::path("activate"), std::vector{lost(session), lost(session), session});
    api.origin.script(AccessApiFixture::path("seen"), statusReply(kAccessUser, false));
    auto access = started();

    EXPECT_FALSE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_EQ(access->message(), kGeneral);
    // A lost answer leaves the outcome open, so it is not counted as a failure and the state stays
    // activating. A refusal, by contrast, sets failed() and drops the claim.
    EXPECT_FALSE(access->failed());
    EXPECT_EQ(access->state(), State::activating);
    const Json stored = api.storedRecord();
    EXPECT_EQ(stored["pending_claim"], api.bodiesSentTo("activate").at(0)) << "the claim was stored before it was sent";

    // Another link is turned away without a request. Replacing the stored claim here would give up
    // the identifiers needed to fetch an answer the service may already have prepared.
    EXPECT_FALSE(settle(access->activate(invitationLinkOf('2'), QStringLiteral("Борис"))));
    EXPECT_EQ(access->message(), kActivationPending);
    EXPECT_FALSE(access->failed());
    EXPECT_EQ(api.storedRecord(), stored) << "the pending claim stays";
    EXPECT_EQ(api.requestsTo("activate").size(), 1u);

    // The link decides, not the name: the same link sends the stored claim again, still under the
    // first name, so the new name is ignored.
    EXPECT_FALSE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Борис"))));

    auto nextStart = started();
    EXPECT_EQ(nextStart->state(), State::activating);
    // With a claim pending, synchronize() sends that claim again, and the restarted model needs
    // neither the link nor the name from the user.
    EXPECT_TRUE(settle(nextStart->synchronize()));
    EXPECT_EQ(nextStart->state(), State::provisioning);
    const auto claims = api.bodiesSentTo("activate");
    ASSERT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims[1], claims[0]) << "same claim id, secret and first name";
    EXPECT_EQ(claims[2], claims[0]);
    EXPECT_EQ(api.storedRecord(), record(sessionMap(kAccessUser, false)));
}

// A refusal is a definite answer, so nothing is left to resend: the claim leaves the record,
// failed() is set, and the next activation starts with a fresh id and secret.
TEST_F(PersonalAccessRunsTest, ARefusedInvitationOrNameDropsTheClaim) {
    struct Case {
        const char* name;
        ScriptedReply refusal;
        QString sentence;
    };
    const Case cases[] = {
        {"invitation used", accessError(410, "invitation_used"), kInvitationGone},
        {"name refused", accessError(400, "invalid_name"), QStringLiteral("Проверьте имя и повторите попытку.")},
    };
    for (const auto& c : cases) {
        AccessApiFixture fresh;
        // The first activation gets the refusal and the second a ready session, so the same model
        // shows both the dropped claim and the recovery from it.
        fresh.origin.script(AccessApiFixture::path("activate"),
                            std::vector{c.refusal, sessionReply(kAccessUser, true)});
        auto access = fresh.makeAccess();
        EXPECT_FALSE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна")))) << c.name;
        EXPECT_TRUE(access->failed()) << c.name;
        EXPECT_EQ(access->message(), c.sentence) << c.name;
        EXPECT_EQ(access->state(), State::noAccess) << c.name;
        EXPECT_EQ(fresh.storedRecord(), record(nullptr)) << c.name;

        EXPECT_TRUE(settle(access->activate(invitationLinkOf('2'), QStringLiteral("Анна")))) << c.name;
        EXPECT_FALSE(access->failed()) << c.name;
        EXPECT_EQ(access->message(), std::nullopt) << c.name;
        const auto claims = fresh.bodiesSentTo("activate");
        ASSERT_EQ(claims.size(), 2u) << c.name;
        EXPECT_NE(claims[1]["claim_id"], claims[0]["claim_id"]) << c.name << ": a new claim";
        EXPECT_NE(claims[1]["claim_secret"], claims[0]["claim_secret"]) << c.name;
        EXPECT_EQ(access->state(), State::usable) << c.name;
        // Noted inside the loop because this fixture, with the request bodies it kept, is gone at
        // the end of the round.
        noteSecrets(fresh);
    }
}

TEST_F(PersonalAccessTest, AFailedClaimWriteSendsNothingUntilTheStorageIsRetried) {
    api.origin.script(AccessApiFixture::path("activate"), sessionReply(kAccessUser, true));
    auto access = started();
    // Refuses the first record write, which is the claim's. As the claim must be stored before it
    // is sent, activate() has to stop there.
    api.failRecordWrite(1);
    EXPECT_FALSE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_TRUE(access->storageFailed());
    // The unreadable state covers a refused write as well as a failed read. The message tells the
    // two apart.
    EXPECT_EQ(access->state(), State::unreadable);
    EXPECT_EQ(access->message(), kWriteFailed);
    EXPECT_TRUE(api.requestsTo("activate").empty()) << "the claim was never sent";

    QStringList heard;
    const auto listening = recordStates(access, heard);
    api.origin.script(AccessApiFixture::path("seen"), statusReply(kAccessUser, true));
    // While the storage has failed, operations end early: synchronize() answers false and
    // reportRevoked() counts no revocation, and the message about the write stays in place.
    EXPECT_FALSE(settle(access->synchronize()));
    settle(access->reportRevoked());
    EXPECT_EQ(heard, QStringList()) << "skipped operations tell nobody";
    EXPECT_EQ(access->message(), kWriteFailed);
    EXPECT_EQ(api.revocations(), 0);
    EXPECT_EQ(api.storedRecord(), Json());

    // Retrying reads the record again but does not repeat the refused write. The claim never
    // reached the record, so the model returns to no access and the user has to activate once
    // more.
    settle(access->retryStorage());
    EXPECT_EQ(access->state(), State::noAccess) << "what the file holds: nothing";
    EXPECT_EQ(access->message(), std::nullopt);
    EXPECT_TRUE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_EQ(access->state(), State::usable);
}

// Revocation arrives in two ways, as a 403 reply to a status call and through reportRevoked().
// Both drop the session, store the revoked flag and raise the count of revocations by one.
TEST_F(PersonalAccessTest, ARevokedAnswerRetiresTheAccessOnce) {
    auto access = activated(true);
    api.origin.script(AccessApiFixture::path("seen"), accessError(403, "access_revoked"));
    EXPECT_FALSE(settle(access->synchronize()));
    EXPECT_EQ(access->state(), State::revoked);
    EXPECT_EQ(access->message(), kRevoked);
    // The model understood the reply and acted on it, so failed() stays false although
    // synchronize() answered false.
    EXPECT_FALSE(access->failed());
    EXPECT_EQ(api.revocations(), 1);
    EXPECT_EQ(api.storedRecord(), record(nullptr, true));

    EXPECT_TRUE(settle(access->synchronize())) << "nothing to do: the access is gone";
    EXPECT_EQ(api.requestsTo("seen").size(), 1u);

    api.origin.script(AccessApiFixture::path("activate"), sessionReply(kOtherAccessUser, true));
    // Revocation is not final for the device: a new invitation replaces it, and the stored flag
    // goes back to false together with the new session.
    EXPECT_TRUE(settle(access->activate(invitationLinkOf('2'), QStringLiteral("Борис"))));
    EXPECT_EQ(access->state(), State::usable);
    EXPECT_EQ(api.storedRecord(), record(sessionMap(kOtherAccessUser, true)));

    settle(access->reportRevoked());
    EXPECT_EQ(access->state(), State::revoked);
    EXPECT_EQ(access->message(), kRevoked);
    EXPECT_EQ(api.revocations(), 2);
    EXPECT_EQ(api.storedRecord(), record(nullptr, true));
}

TEST_F(PersonalAccessTest, ALostReplacementIsResentWithItsRequestId) {
    auto access = activated(true);
    api.origin.script(AccessApiFixture::path("invitation"), invitationReply('a'));
    // The answer carrying b is lost once and then repeated for the same request id. The answer
    // carrying c belongs to the later, separate replacement.
    api.origin.script(AccessApiFixture::path("invitation/replace"),
                      std::vector{lost(invitationReply('b')), invitationReply('b'), invitationReply('c')});

    EXPECT_TRUE(settle(access->refreshInvitation()));
    EXPECT_EQ(access->invitation()->url(), invitationLinkOf('a'));
    EXPECT_TRUE(access->canShare());

    EXPECT_FALSE(settle(access->replaceInvitation()));
    EXPECT_FALSE(access->canShare()) << "the known invitation may already be void";
    const auto first = api.bodiesSentTo("invitation/replace").at(0)["request_id"];
    // The request id is stored while the outcome is unknown, so the same replacement can be asked
    // for again instead of a second one.
    EXPECT_EQ(api.storedRecord()["pending_replace"], first);

    EXPECT_TRUE(settle(access->refreshInvitation())) << "finishes the replacement instead";
    // The count stays at one from the first refresh: with a replacement pending,
    // refreshInvitation() goes to the replace path and leaves the plain invitation path alone.
    EXPECT_EQ(api.requestsTo("invitation").size(), 1u);
    EXPECT_EQ(api.bodiesSentTo("invitation/replace").at(1)["request_id"], first);
    EXPECT_EQ(access->invitation()->url(), invitationLinkOf('b'));
    EXPECT_TRUE(access->canShare());
    // The finished replacement clears its id, and this is what makes the next replaceInvitation()
    // draw a new one.
    EXPECT_EQ(api.storedRecord()["pending_replace"], Json());

    EXPECT_TRUE(settle(access->replaceInvitation()));
    EXPECT_NE(api.bodiesSentTo("invitation/replace").at(2)["request_id"], first) << "a new request";
    EXPECT_EQ(access->invitation()->url(), invitationLinkOf('c'));
}

TEST_F(PersonalAccessTest, StatusRepliesChangeOnlyWhatDiffers) {
    auto access = activated(false);
    const int writes = api.recordWrites();
    // The first reply names another user and must leave session and record alone, even though it
    // says ready. The second is for the right user and differs from the stored session only in its
    // last flag.
    api.origin.script(AccessApiFixture::path("seen"),
                      std::vector{statusReply(kOtherAccessUser, true), statusReply(kAccessUser, false, true)});
    EXPECT_FALSE(settle(access->synchronize())) << "a reply for another user";
    EXPECT_EQ(access->message(), kGeneral);
    EXPECT_EQ(access->state(), State::provisioning);
    EXPECT_EQ(api.recordWrites(), writes);

    EXPECT_TRUE(settle(access->synchronize()));
    EXPECT_TRUE(access->session()->merid());
    EXPECT_EQ(api.storedRecord(), record(sessionMap(kAccessUser, false, true))) << "a tier change alone is stored";
}

// The native side refuses one record write after another; the next start picks up what the
// record holds and the interrupted operation ends with the identifiers it began with.
TEST_F(PersonalAccessRunsTest, EachFailedWriteIsFinishedByTheNextStart) {
    struct Case {
        // The place of the refused write, counted from 1 over the whole run: activation makes
        // writes 1 to 3 and the replacement makes 4 and 5.
        int failedWrite;
        // The state right after the restore, before synchronize() has finished anything. Case 2 is
        // still activating here and usable at the end.
        State afterRestart;
        std::size_t activations;   // activation requests in all
        std::size_t replacements;  // replacement requests in all
    };
    const Case cases[] = {
        {1, State::noAccess, 0, 0},  // the claim: nothing was sent
        {2, State::activating, 2, 0},  // the session: the claim is sent again
        {3, State::usable, 1, 0},      // the claim's removal: the next status call drops it
        {4, State::usable, 1, 0},      // the request id: nothing was sent
        {5, State::usable, 1, 2},      // the new invitation: the request is sent again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failedWrite);
        AccessApiFixture fresh;
        fresh.origin.script(AccessApiFixture::path("activate"), sessionReply(kAccessUser, true));
        fresh.origin.script(AccessApiFixture::path("seen"), statusReply(kAccessUser, true));
        fresh.origin.script(AccessApiFixture::path("invitation/replace"), invitationReply('b'));
        fresh.failRecordWrite(c.failedWrite);
        {
            // Lives only in this block, so the first model is released before the next one is made
            // and the two never share the record.
            auto first = fresh.makeAccess();
            const bool activated = settle(first->activate(invitationLinkOf('1'), QStringLiteral("Анна")));
            // Writes 1 to 3 belong to activate(), so a refusal of any of them makes it answer
            // false, even in case 3 where the session is already stored. In cases 4 and 5 the
            // refusal falls into replaceInvitation().
            EXPECT_EQ(activated, c.failedWrite > 3);
            if (activated) {
                EXPECT_FALSE(settle(first->replaceInvitation()));
            }
            EXPECT_TRUE(first->storageFailed());
            EXPECT_EQ(first->message(), kWriteFailed);
        }

        auto next = fresh.makeAccess();
        settle(next->initialize());
        EXPECT_EQ(next->state(), c.afterRestart);
        // The record has no member for an invitation, so a restarted model has none to share, even
        // in case 5 where the service had already sent one.
        EXPECT_FALSE(next->canShare());
        // One call finishes whatever was left open, be it the claim, its removal or the
        // replacement. In case 1 nothing is open and it still answers true.
        EXPECT_TRUE(settle(next->synchronize()));

        const auto claims = fresh.bodiesSentTo("activate");
        EXPECT_EQ(claims.size(), c.activations);
        for (const auto& claim : claims) {
            // Whole bodies are compared, so a claim sent again must keep its id, secret, name and
            // device.
            EXPECT_EQ(claim, claims.front());
        }
        const auto replacements = fresh.bodiesSentTo("invitation/replace");
        EXPECT_EQ(replacements.size(), c.replacements);
        for (const auto& request : replacements) {
            EXPECT_EQ(request, replacements.front());
        }
        const Json stored = fresh.storedRecord();
        // In case 1 no write ever succeeded, so the record is null and indexing this const value
        // would throw. In the other cases both pending members must be null again.
        EXPECT_EQ(stored.is_null() ? Json() : stored["pending_claim"], Json());
        EXPECT_EQ(stored.is_null() ? Json() : stored["pending_replace"], Json());
        EXPECT_EQ(next->state(), c.failedWrite == 1 ? State::noAccess : State::usable);
        // Only the replacement sent again in case 5 brings an invitation. A plain synchronize()
        // fetches none.
        EXPECT_EQ(next->canShare(), c.replacements > 0);
        noteSecrets(fresh);
    }
}

TEST_F(PersonalAccessTest, AnOperationAskedBeforeTheRestoreRunsAfterIt) {
    api.storeRecordText(record(sessionMap(kAccessUser, false)).dump());
    api.origin.script(AccessApiFixture::path("seen"), statusReply(kAccessUser, true));
    // There is no initialize() call here: the operation has to wait for the restore, or it would
    // find no session to send.
    auto access = api.makeAccess();
    QStringList heard;
    const auto listening = recordStates(access, heard);
    EXPECT_TRUE(settle(access->synchronize()));
    // The first entry is the restore, the second the start of the status call, the third its
    // result. Had the call run first, busy would be heard before provisioning.
    EXPECT_EQ(heard, (QStringList{QStringLiteral("PersonalAccess(provisioning)"),
                                  QStringLiteral("PersonalAccess(provisioning, busy)"),
                                  QStringLiteral("PersonalAccess(usable)")}));
    EXPECT_EQ(api.requestsTo("seen").size(), 1u) << "it used the restored session";
}

TEST_F(PersonalAccessTest, AnUnreadableRecordBlocksEverythingUntilARetryReadsIt) {
    // A claim with every member well formed, from which the cases each spoil one. Near the end of
    // the test it is stored unspoiled and read, which shows that the spoiled member is what makes
    // the others fail.
    const Json claim = {{"token", invitationToken(invitationLinkOf('1')).toStdString()},
                        {"name", "Анна"},
                        {"claim_id", std::string(32, 'c')},
                        {"claim_secret", "AbQpIfGhBvPwOhPkLkJhKgDbQn3942328331-_nppnb"},
                        {"device", {{"platform", "macos"}}}};
    // Takes the base by value and returns the changed copy, so the shared claim stays intact from
    // case to case.
    const auto with = [](Json base, const std::string& key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    const auto withClaim = [&claim, &with](const std::string& key, Json value) {
        return record(nullptr, false, with(claim, key, std::move(value))).dump();
    };
    // Within the record's length, a device nested so deep that copying the claim, or writing it
    // out to send it, would recurse once per level.
    std::string deepDevice = withClaim("device", Json::object());
    const std::string deviceAt = R"("device":{)";
    // Spliced in as text just behind the opening brace, so the test never builds the nested value
    // itself. The brackets and the key take 16,004 characters, which leaves 380 for the rest of
    // the record.
    deepDevice.insert(deepDevice.find(deviceAt) + deviceAt.size(),
                      R"("x":)" + std::string(8000, '[') + std::string(8000, ']'));
    // If the text were longer, the length limit would refuse it and the case would say nothing
    // about nesting.
    ASSERT_LE(deepDevice.size(), 16'384u);
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text has to be refused as a whole: one bad member makes the record unreadable, and no
    // session or claim is picked out of the rest.
    const Case cases[] = {
        {"not JSON", "{\"schema\":1,"},
        {"a JSON array", "[1]"},
        {"over 16384 characters", with(record(nullptr), "pad", std::string(16'384, 'x')).dump()},
        {"schema 2", with(record(nullptr), "schema", 2).dump()},
        {"schema as text", with(record(nullptr), "schema", "1").dump()},
        {"revoked missing", R"({"schema":1,"session":null})"},
        {"revoked as a number", with(record(nullptr), "revoked", 0).dump()},
        {"session not a map", record("session").dump()},
        {"session with another user's grant",
         record(with(sessionMap(kAccessUser, true), "grant", test::accessGrantOf(kOtherAccessUser))).dump()},
        {"claim not a map", record(nullptr, false, "claim").dump()},
        {"claim token not a token", withClaim("token", "quilvpn://activate")},
        {"claim id of 31 digits", withClaim("claim_id", std::string(31, 'c'))},
        {"claim secret of 42 characters", withClaim("claim_secret", std::string(42, 'A'))},
        {"claim name not a text", withClaim("name", 5)},
        {"claim device not a map", withClaim("device", "macos")},
        {"claim device nested 8000 deep", deepDevice},
        {"replacement id not hex", record(nullptr, false, nullptr, std::string(32, 'X')).dump()},
    };
    for (const auto& c : cases) {
        api.storeRecordText(c.text);
        auto access = started();
        EXPECT_EQ(access->state(), State::unreadable) << c.name;
        EXPECT_EQ(access->message(), kReadFailed) << c.name;
        EXPECT_FALSE(access->holdsSession()) << c.name;
    }

    // The text of the last case is still stored, so this model starts unreadable too.
    auto access = started();
    QStringList heard;
    const auto listening = recordStates(access, heard);
    EXPECT_FALSE(settle(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_FALSE(settle(access->replaceInvitation()));
    EXPECT_EQ(access->message(), kReadFailed) << "unchanged";
    EXPECT_EQ(heard, QStringList());
    // Covers the whole test so far: neither the models in the loop nor the two refused operations
    // sent anything.
    EXPECT_TRUE(api.origin.requests().empty());

    api.storeRecordText(record(nullptr, false, claim).dump());
    settle(access->retryStorage());
    EXPECT_EQ(access->state(), State::activating) << "a record with every member in its form";
    EXPECT_EQ(access->message(), std::nullopt);
    // The stored text changes behind the model's back. retryStorage() acts only on a failed
    // storage, so the model keeps its claim, and only a new start sees the revocation.
    api.storeRecordText(R"({"schema":1,"revoked":true})");
    settle(access->retryStorage());
    EXPECT_EQ(access->state(), State::activating) << "a readable record is not read again";
    EXPECT_EQ(started()->state(), State::revoked) << "absent members count as none";
}

TEST_F(PersonalAccessTest, AfterDisposeOperationsAnswerFalseAndNobodyHears) {
    auto access = activated(false);
    ScriptedReply held = statusReply(kAccessUser, true);
    // Holds the reply back until release(), so that dispose() surely falls while the first status
    // call is waiting for its answer.
    held.holdHead = true;
    api.origin.script(AccessApiFixture::path("seen"), held);
    QStringList heard;
    const auto listening = recordStates(access, heard);

    const auto running = access->synchronize();
    const auto queued = access->synchronize();
    // Without this wait dispose() could come before the first call reached the origin, and it
    // would no longer be a running operation.
    ASSERT_TRUE(test::spinUntil([&] { return api.origin.hits(AccessApiFixture::path("seen")) == 1; }));
    access->dispose();
    api.origin.release();
    // Disposal does not break off the call in flight, which still answers true, but its result is
    // not announced. The queued call ends with false and sends no request.
    EXPECT_TRUE(settle(running)) << "the running body ends";
    EXPECT_FALSE(settle(queued));
    EXPECT_FALSE(settle(access->activate(invitationLinkOf('2'), QStringLiteral("Анна"))));
    EXPECT_EQ(heard, QStringList{QStringLiteral("PersonalAccess(provisioning, busy)")});
    EXPECT_EQ(api.requestsTo("seen").size(), 1u);
}

}  // namespace
}  // namespace quil
