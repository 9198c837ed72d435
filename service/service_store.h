#pragma once

#include "service/service_clock.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace quil::service {

struct UserRecord {
    std::string id;
    std::string name;
    bool merid = false;
    long long activatedAt = 0;  // ms since the epoch
    long generation = 1;        // the grant's middle number
    bool revoked = false;
    long telegramRevision = 1;
    long slot = 0;              // small per-user number (the AmneziaWG address)
};

struct InvitationRecord {
    std::string id;
    std::optional<std::string> owner;  // the user who may pass it on; none for the operator's
    bool premium = false;
    std::string state;                 // "pending", "used", "replaced", "revoked", "expired"
    long long expiresAt = 0;
    bool demo = false;
};

// An activation as the store takes it: the claim secret only as its SHA-256.
struct ClaimRequest {
    std::string invitationId;
    std::string name;
    bool nameValid = false;
    std::string claimId;
    std::string secretDigest;
    std::string device;  // the device description as JSON text
};

enum class ActivationRefusal {
    invalidInvitation,
    invitationUsed,
    invitationReplaced,
    invitationRevoked,
    invitationExpired,
    invalidName,
    claimConflict,
    accessRevoked,
};

// The service's data in "service.sqlite" of the data folder. Every operation is one transaction,
// committed before it returns, and operations run one at a time (the listener's threads share
// this object). It keeps no token or secret: grants and tokens are derived from the token key,
// claim secrets kept as their SHA-256.
class ServiceStore {
public:
    static constexpr std::chrono::hours kInvitationValidity{24 * 30};

    [[nodiscard]] static std::expected<std::unique_ptr<ServiceStore>, std::string> open(
        const std::filesystem::path& file);
    ~ServiceStore();

    // Fills an empty store with the demo invitation once; true when it did.
    bool seedIfEmpty(ServiceTime now);
    // The operator's premium demo invitation, valid for 30 days from now; a used or expired one
    // is followed by a new one.
    InvitationRecord renewDemoInvitation(ServiceTime now);
    // A further invitation of the operator's (the tests hand out several).
    InvitationRecord issueInvitation(bool premium, ServiceTime now);

    // Redeems a claim. A claim sent again with its id and secret answers the same user; with
    // another secret or invitation it is refused.
    std::expected<UserRecord, ActivationRefusal> activate(const ClaimRequest& claim, ServiceTime now);

    std::optional<UserRecord> user(const std::string& id);
    void recordSeen(const std::string& userId, const std::string& device, ServiceTime now);

    // The owner's one pending invitation; a missing or expired one is replaced by a new one.
    InvitationRecord currentInvitation(const std::string& ownerId, ServiceTime now);
    // Replaces the pending invitation. The same request id answers the invitation it made while
    // that one is still pending, else the current one.
    InvitationRecord replaceInvitation(const std::string& ownerId, const std::string& requestId, ServiceTime now);

    // Retires the user's access and revokes the invitations they may still pass on.
    bool revokeUser(const std::string& userId, ServiceTime now);

    // Keeps the records not seen before; `records` pairs an id with its JSON text. Answers the
    // bytes of the records it kept.
    std::size_t storeObservations(const std::string& userId,
                                  const std::vector<std::pair<std::string, std::string>>& records,
                                  ServiceTime now);
    long observationCount(const std::string& userId);
    // The bytes of every observation record kept.
    std::size_t observationBytes();

private:
    explicit ServiceStore(std::unique_ptr<SQLite::Database> database);

    InvitationRecord makeInvitation(const std::optional<std::string>& owner, bool premium, bool demo, ServiceTime now);
    std::optional<InvitationRecord> invitation(const std::string& id);
    std::optional<InvitationRecord> pendingInvitation(const std::optional<std::string>& owner, bool demo);
    void setInvitationState(const std::string& id, const std::string& state, ServiceTime now);
    InvitationRecord currentInvitationLocked(const std::string& ownerId, ServiceTime now);
    std::optional<UserRecord> userLocked(const std::string& id);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_db;
};

}  // namespace quil::service
