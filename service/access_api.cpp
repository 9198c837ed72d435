/*
 * Answers the access endpoints: handlers check their input, call the token, store, clock and
 * upload services in m_context, and reply with JSON or a keyed refusal. Activation needs no grant;
 * it trades an invitation token and a claim for a user id and the grant that the other routes ask
 * for. Routes with a body then go through authorizedBody, which has already answered when it
 * returns nothing. Observation uploads pass a per-minute count and then a byte allowance before
 * they reach the store. That count lives in memory in this object, under its own mutex.
 */
#include "service/access_api.h"

#include "service/service_codec.h"
#include "service/service_log.h"
#include "service/service_server.h"
#include "service/service_tokens.h"
#include "service/upload_allowance.h"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <set>

namespace quil::service {

namespace {

constexpr std::string_view kBase = "/api/access/v1/";
// Larger than the usual JSON limit because one upload may carry 120 records, which leaves about
// 546 bytes for each.
constexpr std::size_t kObservationBodyLimit = 64 * 1024;
constexpr std::size_t kEventsPerUpload = 120;
constexpr int kTelegramPort = 9448;
constexpr const char* kTelegramWebHost = "t.me";

const ApiError kInvalidRequest{400, "invalid_request"};

std::string path(std::string_view tail) {
    return std::string(kBase) + std::string(tail);
}

bool isText(const Json& value, std::size_t smallest, std::size_t largest) {
    if (!value.is_string()) {
        return false;
    }
    // Length is counted in code points, so a multi-byte character counts once. The comparison
    // stays signed, so a negative count would fail the lower bound instead of wrapping to a huge
    // number.
    const long points = codec::codePoints(value.get_ref<const std::string&>());
    return points >= static_cast<long>(smallest) && points <= static_cast<long>(largest);
}

bool isBase64Url(const std::string& text) {
    // An empty string passes, so the caller has to check the length itself, as activate does.
    return std::ranges::all_of(text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// The device description: {"platform": "macos", "model": 1 to 120 characters, "version"}.
bool isDevice(const Json& device) {
    // Each contains test must come before its lookup, because reading a missing key of a const
    // JSON object is undefined. Other keys are tolerated, and callers pass the whole object on to
    // the store.
    return device.is_object() && device.contains("platform") && device["platform"] == "macos" &&
           device.contains("model") && isText(device["model"], 1, 120) && device.contains("version") &&
           isText(device["version"], 1, 80);
}

// The display name rule: 1 to 80 code points after trimming, no control character.
std::optional<std::string> displayName(const std::string& text) {
    std::string name = codec::trimUnicode(text);
    const long points = codec::codePoints(name);
    // Testing single bytes is enough here: every byte of a multi-byte UTF-8 character is 0x80 or
    // above, so none can be mistaken for these control codes.
    if (points < 1 || points > 80 ||
        std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return std::nullopt;
    }
    return name;
}

std::string hostHex(const std::string& host) {
    return codec::hex(host);
}

bool isTransportId(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& id = value.get_ref<const std::string&>();
    // One to 40 lower-case letters, digits or hyphens, not starting with a hyphen: "ab-1" passes
    // and "-ab" does not. The empty test comes first because id[0] is read next.
    return !id.empty() && id.size() <= 40 && (std::islower(static_cast<unsigned char>(id[0])) || std::isdigit(static_cast<unsigned char>(id[0]))) &&
           std::ranges::all_of(id, [](char c) { return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

bool isCount(const Json& value, long largest) {
    // Fractions fail even when whole, such as 1.0. An unsigned value too large for long long turns
    // negative in the conversion, so the lower bound rejects it as well.
    return value.is_number_integer() && value.get<long long>() >= 0 && value.get<long long>() <= largest;
}

bool hasOnlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    // Only extra keys are caught here; the caller still has to test that the keys it needs are
    // present.
    return std::ranges::all_of(object.items(), [&](const auto& item) {
        return std::ranges::find(keys, std::string_view(item.key())) != keys.end();
    });
}

// An observation record as the app sends it; anything else is acknowledged and dropped.
bool isObservation(const Json& event, ServiceTime now) {
    static const std::set<std::string> kNetworks{"wifi", "cellular", "ethernet", "other", "unknown"};
    static const std::set<std::string> kReasons{"initial", "manual", "retained", "fallback", "fastest", "recovery"};
    // In seconds, one day ahead of the service clock, so a record from a device whose clock runs
    // somewhat fast still counts.
    const long long latest = millisOf(now) / 1000 + 86400;
    if (!hasOnlyKeys(event, {"id", "at", "network", "checks", "selection"}) || !event.contains("at") ||
        !isCount(event["at"], latest) || !event.contains("network") || !event["network"].is_string() ||
        !kNetworks.contains(event["network"].get<std::string>()) || !event.contains("checks") ||
        !event["checks"].is_array() || event["checks"].size() > 16) {
        return false;
    }
    for (const auto& check : event["checks"]) {
        // Exactly four entries, with all four names required, leaves no room for an extra key.
        // Attempts is validated before it serves as the upper bound for successes, so 4 successes
        // out of 3 attempts fail. A null latency is accepted.
        if (!check.is_object() || check.size() != 4 || !check.contains("transport") ||
            !isTransportId(check["transport"]) || !check.contains("attempts") || !isCount(check["attempts"], 1000) ||
            !check.contains("successes") || !isCount(check["successes"], check["attempts"].get<long>()) ||
            !check.contains("latency_ms") || !(check["latency_ms"].is_null() || isCount(check["latency_ms"], 600000))) {
            return false;
        }
    }
    // The selection is optional; when present, it must hold exactly a transport and a known
    // reason.
    if (!event.contains("selection")) {
        return true;
    }
    const Json& selection = event["selection"];
    return selection.is_object() && selection.size() == 2 && selection.contains("transport") &&
           isTransportId(selection["transport"]) && selection.contains("reason") && selection["reason"].is_string() &&
           kReasons.contains(selection["reason"].get<std::string>());
}

ApiError refusalOf(ActivationRefusal refusal) {
    static const std::map<ActivationRefusal, ApiError> kRefusals{
        {ActivationRefusal::invalidInvitation, {404, "invalid_invitation"}},
        {ActivationRefusal::invitationUsed, {410, "invitation_used"}},
        {ActivationRefusal::invitationReplaced, {410, "invitation_replaced"}},
        {ActivationRefusal::invitationRevoked, {410, "invitation_revoked"}},
        {ActivationRefusal::invitationExpired, {410, "invitation_expired"}},
        {ActivationRefusal::invalidName, {400, "invalid_name"}},
        {ActivationRefusal::claimConflict, {409, "claim_conflict"}},
        {ActivationRefusal::accessRevoked, {403, "access_revoked"}},
    };
    // A refusal without an entry in the map makes at() throw, so a new enumerator needs its status
    // and key added above.
    return kRefusals.at(refusal);
}

}  // namespace

void AccessApi::addRoutes(ServiceServer& server) {
    // The handlers capture this, so the object must stay alive, at the same address, for as long
    // as the server can call them.
    auto bind = [this](void (AccessApi::*member)(const httplib::Request&, httplib::Response&)) {
        return [this, member](const httplib::Request& request, httplib::Response& response) {
            (this->*member)(request, response);
        };
    };
    server.add({"POST", path("activate"), "access/activate", kJsonBodyLimit, bind(&AccessApi::activate)});
    server.add({"POST", path("seen"), "access/seen", kJsonBodyLimit, bind(&AccessApi::seen)});
    // The limit is 0 because this route takes no body.
    server.add({"GET", path("invitation"), "access/invitation", 0, bind(&AccessApi::invitation)});
    server.add({"POST", path("invitation/replace"), "access/invitation/replace", kJsonBodyLimit,
                bind(&AccessApi::replaceInvitation)});
    server.add({"POST", path("telegram-proxy/share"), "access/telegram-proxy/share", kJsonBodyLimit,
                bind(&AccessApi::telegramProxy)});
    server.add({"POST", path("transport/observations"), "access/transport/observations", kObservationBodyLimit,
                bind(&AccessApi::observations)});
}

void AccessApi::activate(const httplib::Request& request, httplib::Response& response) {
    const auto body = api::jsonObject(request, kJsonBodyLimit);
    if (!body) {
        return api::replyError(response, body.error());
    }
    const Json& claim = *body;
    // All four are checked as strings first, since the conversions below throw on any other type.
    for (const char* key : {"token", "name", "claim_id", "claim_secret"}) {
        if (!claim.contains(key) || !claim[key].is_string()) {
            return api::replyError(response, kInvalidRequest);
        }
    }
    const std::string claimId = claim["claim_id"];
    const std::string secret = claim["claim_secret"];
    // isBase64Url looks only at the characters, so the exact length of the secret is tested
    // separately.
    if (!isHexId(claimId) || secret.size() != 43 || !isBase64Url(secret) || !claim.contains("device") ||
        !isDevice(claim["device"])) {
        return api::replyError(response, kInvalidRequest);
    }
    // The token is checked before the store is asked, so a bad one never reaches it. The client
    // sees the same 404 key as when the store reports an invalid invitation.
    const auto invitationId = m_context.tokens.checkInvitationToken(claim["token"].get<std::string>());
    if (!invitationId) {
        return api::replyError(response, {404, "invalid_invitation"});
    }
    const auto name = displayName(claim["name"]);
    // A bad name is not refused here: it goes on as an empty string with its flag false, and the
    // store's result decides the answer. The claim secret is passed on only as the hex of its
    // SHA-256 hash, never in plain form.
    const ClaimRequest redemption{*invitationId, name.value_or(""), name.has_value(), claimId,
                               codec::hex(codec::sha256(secret)), claim["device"].dump()};
    const auto user = m_context.store.activate(redemption, m_context.clock.now());
    if (!user) {
        return api::replyError(response, refusalOf(user.error()));
    }
    m_context.log.info(std::string("activation answered") + (user->merid ? " (premium)" : ""));
    api::replyJson(response, 200,
                   Json{{"user_id", user->id},
                        {"grant", m_context.tokens.grant(user->id, user->generation)},
                        {"ready", m_context.ready(*user)},
                        {"merid", user->merid}});
}

void AccessApi::seen(const httplib::Request& request, httplib::Response& response) {
    const auto call = authorizedBody(request, response, kJsonBodyLimit);
    if (!call) {
        return;
    }
    // These names refer into the pair held by call, so call must outlive them.
    const auto& [user, body] = *call;
    if (body.size() != 1 || !body.contains("device") || !isDevice(body["device"])) {
        return api::replyError(response, kInvalidRequest);
    }
    m_context.store.recordSeen(user.id, body["device"].dump(), m_context.clock.now());
    api::replyJson(response, 200, Json{{"user_id", user.id}, {"ready", m_context.ready(user)}, {"merid", user.merid}});
}

void AccessApi::invitation(const httplib::Request& request, httplib::Response& response) {
    // This route authorizes directly, because authorizedBody would also demand a JSON body and
    // content type.
    const auto user = m_context.authorize(request);
    if (!user) {
        return api::replyError(response, user.error());
    }
    api::replyJson(response, 200, invitationReply(m_context.store.currentInvitation(user->id, m_context.clock.now())));
}

void AccessApi::replaceInvitation(const httplib::Request& request, httplib::Response& response) {
    const auto call = authorizedBody(request, response, kJsonBodyLimit);
    if (!call) {
        return;
    }
    const auto& [user, body] = *call;
    if (body.size() != 1 || !body.contains("request_id") || !body["request_id"].is_string() ||
        !isHexId(body["request_id"].get<std::string>())) {
        return api::replyError(response, kInvalidRequest);
    }
    const auto replaced =
        m_context.store.replaceInvitation(user.id, body["request_id"].get<std::string>(), m_context.clock.now());
    api::replyJson(response, 200, invitationReply(replaced));
}

void AccessApi::telegramProxy(const httplib::Request& request, httplib::Response& response) {
    const auto call = authorizedBody(request, response, kJsonBodyLimit);
    if (!call) {
        return;
    }
    const auto& [user, body] = *call;
    // The body must still be a JSON object, but {} is the only one accepted.
    if (!body.empty()) {
        return api::replyError(response, kInvalidRequest);
    }
    // No link is handed out until the user is ready; until then the client gets a 503.
    if (!m_context.ready(user)) {
        return api::replyError(response, {503, "telegram_proxy_unavailable"});
    }
    const std::string& host = m_context.origin.host;
    // The secret is three parts joined: "ee", which marks Telegram's fake-TLS mode, the user's
    // secret for the current revision, and the host name in hex, where "ab" would become 6162.
    // Both links below share this query and so always describe the same proxy.
    const std::string query = "?server=" + host + "&port=" + std::to_string(kTelegramPort) + "&secret=ee" +
                              m_context.tokens.telegramSecret(user.id, user.telegramRevision) + hostHex(host);
    api::replyJson(response, 200,
                   Json{{"schema", 1},
                        {"endpoint", host + ":" + std::to_string(kTelegramPort)},
                        {"revision", user.telegramRevision},
                        {"tg_url", "tg://proxy" + query},
                        {"https_url", std::string("https://") + kTelegramWebHost + "/proxy" + query}});
}

void AccessApi::observations(const httplib::Request& request, httplib::Response& response) {
    const auto call = authorizedBody(request, response, kObservationBodyLimit);
    if (!call) {
        return;
    }
    const auto& [user, body] = *call;
    // A badly shaped envelope refuses the whole upload, while a bad record inside it is only
    // skipped in the loop below.
    if (body.size() != 1 || !body.contains("events") || !body["events"].is_array() ||
        body["events"].size() > kEventsPerUpload) {
        return api::replyError(response, kInvalidRequest);
    }
    // Counted only once the envelope is valid, so a malformed body uses up no turn. An upload that
    // the byte allowance refuses later has still used one.
    if (const long wait = uploadWait(user.id); wait > 0) {
        api::replyError(response, {429, "too_many_requests"});
        response.set_header("Retry-After", std::to_string(wait));
        return;
    }
    const ServiceTime now = m_context.clock.now();
    Json acknowledged = Json::array();
    std::vector<std::pair<std::string, std::string>> kept;
    std::size_t size = 0;
    // Given one event without an id, one with a good id but an unknown network, and one fully
    // valid, two ids are acknowledged and one record is kept.
    for (const auto& event : body["events"]) {
        if (!event.is_object() || !event.contains("id") || !event["id"].is_string() ||
            !isHexId(event["id"].get<std::string>())) {
            continue;
        }
        // A well-formed id is acknowledged even when the record is unusable: the app would
        // otherwise send it again and again and its queue would never drain.
        acknowledged.push_back(event["id"]);
        if (isObservation(event, now)) {
            kept.emplace_back(event["id"].get<std::string>(), event.dump());
            // The size charged is that of the text to be stored, not of the request body, so
            // dropped records cost nothing.
            size += kept.back().second.size();
        }
    }
    // The bytes are taken before anything is stored. A refusal here returns no ids, not even for
    // unusable records, so the client has no acknowledgement to act on.
    const auto taken = m_context.uploads.take(kObservationUploads, user.id,
                                              UploadAllowance::peerOf(request), size);
    if (!taken) {
        return UploadAllowance::reply(response, taken.error());
    }
    // The store runs first, as its result is the argument to settle. This happens even when no
    // record was kept, with a size of 0.
    m_context.uploads.settle(*taken, m_context.store.storeObservations(user.id, kept, now));
    api::replyJson(response, 200, Json{{"ids", acknowledged}});
}

std::optional<std::pair<UserRecord, Json>> AccessApi::authorizedBody(const httplib::Request& request,
                                                                    httplib::Response& response,
                                                                    std::size_t limit) const {
    // The grant is checked before the body, so a caller without a valid one learns nothing about
    // its body. When this returns nothing, the response is already written and the handler must
    // return without touching it.
    auto user = m_context.authorize(request);
    if (!user) {
        api::replyError(response, user.error());
        return std::nullopt;
    }
    auto body = api::jsonObject(request, limit);
    if (!body) {
        api::replyError(response, body.error());
        return std::nullopt;
    }
    return std::pair(std::move(*user), std::move(*body));
}

Json AccessApi::invitationReply(const InvitationRecord& invitation) const {
    // The token follows the #, and browsers do not send that part of an address to the server when
    // the page is opened. It is made from the invitation id for each reply.
    return Json{{"id", invitation.id},
                {"url", m_context.originText() + "/invite#" + m_context.tokens.invitationToken(invitation.id)},
                {"state", invitation.state}};
}

long AccessApi::uploadWait(const std::string& userId) {
    using namespace std::chrono;
    const ServiceTime now = m_context.clock.now();
    std::lock_guard lock(m_uploadsMutex);
    auto& recent = m_uploads[userId];
    // A sliding window: uploads a full minute old or older drop off the front, and what remains is
    // what counts against the limit.
    while (!recent.empty() && recent.front() <= now - minutes(1)) {
        recent.pop_front();
    }
    // A refused attempt is not added to the list, so retrying too early does not lengthen the
    // wait.
    if (recent.size() >= static_cast<std::size_t>(kUploadsPerMinute)) {
        // The wait lasts until the oldest upload leaves the window, rounded up: if it came 12.4 s
        // ago, 47.6 s becomes 48. The lower clamp matters because 0 means allowed, and the upper
        // one caps the wait if the clock was set back.
        const auto left = ceil<seconds>(recent.front() + minutes(1) - now).count();
        return std::clamp<long>(static_cast<long>(left), 1, 60);
    }
    recent.push_back(now);
    return 0;
}

}  // namespace quil::service
