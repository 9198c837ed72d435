/*
 * Keeps users, their invitations, redeemed claims and observation records in one SQLite database.
 * Entry points take m_mutex and, where they change more than one row, open a transaction; the
 * helpers that read or write invitations and users take no lock and count on the caller's. An
 * invitation starts as pending and moves once to used, replaced, revoked or expired, mostly when
 * some call comes across it, since no timer runs here. Activation ties the tables together: it
 * spends an invitation, creates the user, hands out new invitations and remembers the claim. A
 * transaction left without commit rolls back, so an early return or an exception leaves the tables
 * as they were.
 */
#include "service/service_store.h"

#include "service/service_codec.h"
#include "service/service_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace quil::service {

namespace {

constexpr int kSchema = 1;

// With IF NOT EXISTS, a table already in the file keeps its old columns, so editing a definition
// here does not alter it. The keys carry the rules for repeats: a claim id and an observation id
// are unique across users, while a replacement's request id is unique only within its user. No
// foreign keys are declared, so code that reads a referenced row must cope with its absence.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    merid INTEGER NOT NULL,
    device TEXT NOT NULL,
    activated_at INTEGER NOT NULL,
    last_seen_at INTEGER,
    generation INTEGER NOT NULL,
    revoked_at INTEGER,
    telegram_revision INTEGER NOT NULL,
    slot INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS invitations (
    id TEXT PRIMARY KEY,
    owner TEXT,
    premium INTEGER NOT NULL,
    demo INTEGER NOT NULL,
    state TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    changed_at INTEGER NOT NULL,
    used_by TEXT);
CREATE INDEX IF NOT EXISTS invitations_pending ON invitations (owner, demo, state);
CREATE TABLE IF NOT EXISTS claims (
    id TEXT PRIMARY KEY,
    secret_sha256 TEXT NOT NULL,
    invitation_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS replacements (
    user_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    invitation_id TEXT NOT NULL,
    PRIMARY KEY (user_id, request_id));
CREATE TABLE IF NOT EXISTS observations (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    record TEXT NOT NULL);
)";

// invitationFrom reads these by position, so a change of order here must be made there too.
const char* kInvitationColumns = "id, owner, premium, state, expires_at, demo";

// Expects a statement that selected kInvitationColumns and stands on a row. A NULL owner stays an
// empty optional, which marks an invitation that no user passed on.
InvitationRecord invitationFrom(SQLite::Statement& row) {
    InvitationRecord record;
    record.id = row.getColumn(0).getString();
    if (!row.getColumn(1).isNull()) {
        record.owner = row.getColumn(1).getString();
    }
    record.premium = row.getColumn(2).getInt() != 0;
    record.state = row.getColumn(3).getString();
    record.expiresAt = row.getColumn(4).getInt64();
    record.demo = row.getColumn(5).getInt() != 0;
    return record;
}

// Binding an index without a value binds NULL, which is how an invitation without an owner is
// stored and looked up.
void bindOwner(SQLite::Statement& statement, int index, const std::optional<std::string>& owner) {
    if (owner) {
        statement.bind(index, *owner);
    } else {
        statement.bind(index);
    }
}

// Gives no refusal for "pending", and none for a state it does not list: a new final state has to
// be added here, or activate would go on to redeem it.
std::optional<ActivationRefusal> refusalOf(const std::string& state) {
    if (state == "used") {
        return ActivationRefusal::invitationUsed;
    }
    if (state == "replaced") {
        return ActivationRefusal::invitationReplaced;
    }
    if (state == "revoked") {
        return ActivationRefusal::invitationRevoked;
    }
    if (state == "expired") {
        return ActivationRefusal::invitationExpired;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<ServiceStore>, std::string> ServiceStore::open(const std::filesystem::path& file) {
    auto database = openServiceDatabase(file, kTables, kSchema);
    if (!database) {
        return std::unexpected(database.error());
    }
    return std::unique_ptr<ServiceStore>(new ServiceStore(std::move(*database)));
}

ServiceStore::ServiceStore(std::unique_ptr<SQLite::Database> database) : m_db(std::move(database)) {}

ServiceStore::~ServiceStore() = default;

// Seeds once in the database's life. The 'seeded' row outlasts the data, so a database whose users
// and invitations were later removed is not seeded again. One that has data but no such row is
// left alone too, and the row is not added.
bool ServiceStore::seedIfEmpty(ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    const bool seeded = m_db->execAndGet("SELECT COUNT(*) FROM meta WHERE key = 'seeded'").getInt() != 0;
    const bool empty = m_db->execAndGet("SELECT COUNT(*) FROM users").getInt() == 0 &&
                       m_db->execAndGet("SELECT COUNT(*) FROM invitations").getInt() == 0;
    if (seeded || !empty) {
        return false;
    }
    makeInvitation(std::nullopt, true, true, now);
    m_db->exec("INSERT INTO meta (key, value) VALUES ('seeded', '1')");
    transaction.commit();
    return true;
}

// Extends the pending demo invitation in place, so its id stays valid for whoever already has it.
// This also revives one whose time has run out, as long as no activation has come across it and
// marked it expired. Without a pending one, a new one is made.
InvitationRecord ServiceStore::renewDemoInvitation(ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    InvitationRecord record;
    if (auto pending = pendingInvitation(std::nullopt, true)) {
        record = *pending;
        record.expiresAt = millisOf(now + kInvitationValidity);
        SQLite::Statement update(*m_db, "UPDATE invitations SET expires_at = ?, changed_at = ? WHERE id = ?");
        update.bind(1, static_cast<int64_t>(record.expiresAt));
        update.bind(2, static_cast<int64_t>(millisOf(now)));
        update.bind(3, record.id);
        update.exec();
    } else {
        record = makeInvitation(std::nullopt, true, true, now);
    }
    transaction.commit();
    return record;
}

// Several of these can be pending at once, as earlier ones are not retired. Having no owner and no
// demo mark, such an invitation gets no successor when it is redeemed.
InvitationRecord ServiceStore::issueInvitation(bool premium, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    InvitationRecord record = makeInvitation(std::nullopt, premium, false, now);
    transaction.commit();
    return record;
}

// Turns an invitation into a user, at most once per claim id. The checks run from the claim to the
// invitation to the name, and the first that fails decides the refusal. The user, the spent
// invitation, the new invitations and the claim are committed together, so a failure midway leaves
// the invitation pending.
std::expected<UserRecord, ActivationRefusal> ServiceStore::activate(const ClaimRequest& claim, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement known(*m_db, "SELECT secret_sha256, invitation_id, user_id FROM claims WHERE id = ?");
    known.bind(1, claim.claimId);
    // A known claim id means the client is repeating a call, perhaps because the answer was lost.
    // With the same secret and invitation it gets the same user back and nothing is written; the
    // invitation, by now used, is not looked at. The secret is compared before the user is read,
    // so only its holder learns that access was revoked.
    if (known.executeStep()) {
        if (!codec::sameSecret(known.getColumn(0).getString(), claim.secretDigest) ||
            known.getColumn(1).getString() != claim.invitationId) {
            return std::unexpected(ActivationRefusal::claimConflict);
        }
        auto holder = userLocked(known.getColumn(2).getString());
        if (!holder || holder->revoked) {
            return std::unexpected(ActivationRefusal::accessRevoked);
        }
        return *holder;
    }
    const auto redeemed = invitation(claim.invitationId);
    if (!redeemed) {
        return std::unexpected(ActivationRefusal::invalidInvitation);
    }
    // The state goes before the expiry: an invitation that was used and has since run out is
    // refused as used, not as expired.
    if (auto refusal = refusalOf(redeemed->state)) {
        return std::unexpected(*refusal);
    }
    // The end is exclusive: with expiresAt 1000, a claim at 999 is accepted and one at 1000
    // refused. Unlike the other refusals this one commits, or the rollback would undo the change
    // to expired.
    if (redeemed->expiresAt <= millisOf(now)) {
        setInvitationState(redeemed->id, "expired", now);
        transaction.commit();
        return std::unexpected(ActivationRefusal::invitationExpired);
    }
    // Nothing has been written by now, so after a bad name the same claim id and invitation can be
    // sent again with a better one.
    if (!claim.nameValid) {
        return std::unexpected(ActivationRefusal::invalidName);
    }

    UserRecord user;
    user.id = codec::randomId();
    user.name = claim.name;
    user.merid = redeemed->premium;
    user.activatedAt = millisOf(now);
    // One past the highest slot, or 1 in an empty table: slots 1, 2 and 5 give 6, so gaps are not
    // filled. The lock keeps two activations in this store from reading the same maximum, which
    // the UNIQUE column would reject.
    user.slot = m_db->execAndGet("SELECT COALESCE(MAX(slot), 0) + 1 FROM users").getInt64();
    SQLite::Statement insert(*m_db,
                             "INSERT INTO users (id, name, merid, device, activated_at, generation, "
                             "telegram_revision, slot) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, user.id);
    insert.bind(2, user.name);
    insert.bind(3, user.merid ? 1 : 0);
    insert.bind(4, claim.device);
    insert.bind(5, static_cast<int64_t>(user.activatedAt));
    insert.bind(6, static_cast<int64_t>(user.generation));
    insert.bind(7, static_cast<int64_t>(user.telegramRevision));
    insert.bind(8, static_cast<int64_t>(user.slot));
    insert.exec();

    // Has to share the transaction with the user's insert: were the user stored alone, the
    // invitation could be redeemed a second time.
    setInvitationState(redeemed->id, "used", now);
    SQLite::Statement usedBy(*m_db, "UPDATE invitations SET used_by = ? WHERE id = ?");
    usedBy.bind(1, user.id);
    usedBy.bind(2, redeemed->id);
    usedBy.exec();
    // The one who passed the invitation on gets a fresh one to pass on.
    if (redeemed->demo) {
        makeInvitation(std::nullopt, true, true, now);
    } else if (redeemed->owner) {
        // The owner may have been revoked since, or have no row; then no successor is made.
        const auto owner = userLocked(*redeemed->owner);
        if (owner && !owner->revoked) {
            makeInvitation(owner->id, false, false, now);
        }
    }
    // The newcomer starts with an invitation of their own to pass on. It is never premium, even
    // when the one they redeemed was.
    makeInvitation(user.id, false, false, now);

    SQLite::Statement remember(*m_db,
                               "INSERT INTO claims (id, secret_sha256, invitation_id, user_id, created_at) "
                               "VALUES (?, ?, ?, ?, ?)");
    remember.bind(1, claim.claimId);
    remember.bind(2, claim.secretDigest);
    remember.bind(3, claim.invitationId);
    remember.bind(4, user.id);
    remember.bind(5, static_cast<int64_t>(millisOf(now)));
    remember.exec();
    transaction.commit();
    return user;
}

std::optional<UserRecord> ServiceStore::user(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return userLocked(id);
}

// For callers that already hold m_mutex, such as activate. Revoked users are returned as well,
// with `revoked` set, so each caller decides what that means.
std::optional<UserRecord> ServiceStore::userLocked(const std::string& id) {
    SQLite::Statement query(*m_db,
                            "SELECT id, name, merid, activated_at, generation, revoked_at, telegram_revision, slot "
                            "FROM users WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    UserRecord record;
    record.id = query.getColumn(0).getString();
    record.name = query.getColumn(1).getString();
    record.merid = query.getColumn(2).getInt() != 0;
    record.activatedAt = query.getColumn(3).getInt64();
    record.generation = static_cast<long>(query.getColumn(4).getInt64());
    record.revoked = !query.getColumn(5).isNull();
    record.telegramRevision = static_cast<long>(query.getColumn(6).getInt64());
    record.slot = static_cast<long>(query.getColumn(7).getInt64());
    return record;
}

// A single statement is atomic by itself, so no transaction is opened. An unknown id changes no
// row and is not reported.
void ServiceStore::recordSeen(const std::string& userId, const std::string& device, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement update(*m_db, "UPDATE users SET device = ?, last_seen_at = ? WHERE id = ?");
    update.bind(1, device);
    update.bind(2, static_cast<int64_t>(millisOf(now)));
    update.bind(3, userId);
    update.exec();
}

InvitationRecord ServiceStore::currentInvitation(const std::string& ownerId, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    InvitationRecord record = currentInvitationLocked(ownerId, now);
    transaction.commit();
    return record;
}

// Needs the caller's lock and transaction, as it may write. An owner has at most one pending
// invitation: the outdated one is marked expired before its successor is made. The expiry test
// mirrors the one in activate, so an invitation returned here could be redeemed at that same
// moment.
InvitationRecord ServiceStore::currentInvitationLocked(const std::string& ownerId, ServiceTime now) {
    if (auto pending = pendingInvitation(ownerId, false)) {
        if (pending->expiresAt > millisOf(now)) {
            return *pending;
        }
        setInvitationState(pending->id, "expired", now);
    }
    return makeInvitation(ownerId, false, false, now);
}

InvitationRecord ServiceStore::replaceInvitation(const std::string& ownerId, const std::string& requestId,
                                                 ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement earlier(*m_db, "SELECT invitation_id FROM replacements WHERE user_id = ? AND request_id = ?");
    earlier.bind(1, ownerId);
    earlier.bind(2, requestId);
    // A repeated request must not retire the invitation it made the first time, which may already
    // have been passed on. That one is returned while it can still be redeemed; otherwise the
    // owner's current one is, and the stored request keeps pointing to the first.
    if (earlier.executeStep()) {
        const auto made = invitation(earlier.getColumn(0).getString());
        InvitationRecord record = made && made->state == "pending" && made->expiresAt > millisOf(now)
                                      ? *made
                                      : currentInvitationLocked(ownerId, now);
        transaction.commit();
        return record;
    }
    // Retired before the new one is made, since pendingInvitation would otherwise find the new one
    // as well.
    if (auto pending = pendingInvitation(ownerId, false)) {
        setInvitationState(pending->id, "replaced", now);
    }
    InvitationRecord record = makeInvitation(ownerId, false, false, now);
    SQLite::Statement remember(*m_db,
                               "INSERT INTO replacements (user_id, request_id, invitation_id) VALUES (?, ?, ?)");
    remember.bind(1, ownerId);
    remember.bind(2, requestId);
    remember.bind(3, record.id);
    remember.exec();
    transaction.commit();
    return record;
}

// Returns true only for the call that did the revoking. A repeat keeps the first revocation time
// and returns false, as does an unknown id. The pending invitations are withdrawn in either case,
// in the same transaction; used ones stay, and so do the users who came by them.
bool ServiceStore::revokeUser(const std::string& userId, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement update(*m_db, "UPDATE users SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
    update.bind(1, static_cast<int64_t>(millisOf(now)));
    update.bind(2, userId);
    const bool revoked = update.exec() == 1;
    SQLite::Statement invitations(*m_db,
                                  "UPDATE invitations SET state = 'revoked', changed_at = ? "
                                  "WHERE owner = ? AND state = 'pending'");
    invitations.bind(1, static_cast<int64_t>(millisOf(now)));
    invitations.bind(2, userId);
    invitations.exec();
    transaction.commit();
    return revoked;
}

// Returns the bytes newly stored, not the number of records. A record whose id is already there,
// from whichever user, is skipped and counts nothing: with records of 100 and 50 bytes, the second
// already known, the result is 100. An exception midway stores none of the batch.
std::size_t ServiceStore::storeObservations(
    const std::string& userId, const std::vector<std::pair<std::string, std::string>>& records,
    ServiceTime now) {
    std::lock_guard lock(m_mutex);
    std::size_t stored = 0;
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement insert(*m_db,
                             "INSERT OR IGNORE INTO observations (id, user_id, received_at, record) VALUES (?, ?, ?, ?)");
    for (const auto& [id, record] : records) {
        insert.bind(1, id);
        insert.bind(2, userId);
        insert.bind(3, static_cast<int64_t>(millisOf(now)));
        insert.bind(4, record);
        stored += insert.exec() == 1 ? record.size() : 0;
        // A statement that has run takes no new bindings until it is reset.
        insert.reset();
    }
    transaction.commit();
    return stored;
}

long ServiceStore::observationCount(const std::string& userId) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement count(*m_db, "SELECT COUNT(*) FROM observations WHERE user_id = ?");
    count.bind(1, userId);
    // COUNT yields a row even when nothing matches, so the step's result needs no check.
    count.executeStep();
    return static_cast<long>(count.getColumn(0).getInt64());
}

// TOTAL gives 0.0 for an empty table where SUM would give NULL, and its result is a floating-point
// number, hence the detour through double.
std::size_t ServiceStore::observationBytes() {
    std::lock_guard lock(m_mutex);
    // Lengths of text are in characters; as blobs they are in bytes.
    return static_cast<std::size_t>(
        m_db->execAndGet("SELECT TOTAL(LENGTH(CAST(record AS BLOB))) FROM observations")
            .getDouble());
}

// Only inserts: a caller that wants one pending invitation per owner must retire the previous one
// first. Runs inside the caller's lock and transaction.
InvitationRecord ServiceStore::makeInvitation(const std::optional<std::string>& owner, bool premium, bool demo,
                                              ServiceTime now) {
    InvitationRecord record{codec::randomId(), owner, premium, "pending", millisOf(now + kInvitationValidity), demo};
    SQLite::Statement insert(*m_db,
                             "INSERT INTO invitations (id, owner, premium, demo, state, created_at, expires_at, "
                             "changed_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?)");
    insert.bind(1, record.id);
    bindOwner(insert, 2, owner);
    insert.bind(3, premium ? 1 : 0);
    insert.bind(4, demo ? 1 : 0);
    insert.bind(5, static_cast<int64_t>(millisOf(now)));
    insert.bind(6, static_cast<int64_t>(record.expiresAt));
    insert.bind(7, static_cast<int64_t>(millisOf(now)));
    insert.exec();
    return record;
}

std::optional<InvitationRecord> ServiceStore::invitation(const std::string& id) {
    SQLite::Statement query(*m_db, std::string("SELECT ") + kInvitationColumns + " FROM invitations WHERE id = ?");
    query.bind(1, id);
    return query.executeStep() ? std::optional(invitationFrom(query)) : std::nullopt;
}

// `IS` rather than `=`, because in SQL NULL = NULL is not true and an invitation without an owner
// would never be found. Expiry is not checked, so the result may be past its time;
// renewDemoInvitation depends on that, and currentInvitationLocked checks for itself.
std::optional<InvitationRecord> ServiceStore::pendingInvitation(const std::optional<std::string>& owner, bool demo) {
    SQLite::Statement query(*m_db, std::string("SELECT ") + kInvitationColumns +
                                       " FROM invitations WHERE owner IS ? AND demo = ? AND state = 'pending' "
                                       "ORDER BY created_at DESC LIMIT 1");
    bindOwner(query, 1, owner);
    query.bind(2, demo ? 1 : 0);
    return query.executeStep() ? std::optional(invitationFrom(query)) : std::nullopt;
}

// Does not look at the present state, so callers must make sure the invitation is still pending.
void ServiceStore::setInvitationState(const std::string& id, const std::string& state, ServiceTime now) {
    SQLite::Statement update(*m_db, "UPDATE invitations SET state = ?, changed_at = ? WHERE id = ?");
    update.bind(1, state);
    update.bind(2, static_cast<int64_t>(millisOf(now)));
    update.bind(3, id);
    update.exec();
}

}  // namespace quil::service
