#include "tests/support/access_api_fixture.h"

#include "app/core/app_info/app_info_entity.h"
#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/core/platform/method_channel.h"
#include "app/quil/data/native_access_storage.h"
#include "app/quil/data/service_origin.h"
#include "host/access_store_handler.h"

#include <fstream>
#include <sstream>

namespace quil::test {
namespace {

using Json = nlohmann::ordered_json;

QCoro::Task<void> countRevocation(int* revocations) {
    ++*revocations;
    co_return;
}

}  // namespace

std::string accessGrantOf(const std::string& user) {
    return user + ".42.GrantTailGrantTailGrantTailGrantTailGrant_-";
}

QString invitationLinkOf(char digit) {
    return QStringLiteral("quilvpn://activate#") + QString(32, QLatin1Char(digit)) +
           QStringLiteral(".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");
}

ScriptedReply accessJson(int status, const Json& body) {
    ScriptedReply reply = ScriptedReply::withStatus(status, body.dump());
    reply.contentType = "application/json";
    return reply;
}

ScriptedReply accessError(int status, const std::string& error) {
    return accessJson(status, {{"error", error}});
}

ScriptedReply sessionReply(const std::string& user, bool ready, bool merid) {
    return accessJson(200, {{"user_id", user}, {"grant", accessGrantOf(user)}, {"ready", ready}, {"merid", merid}});
}

ScriptedReply statusReply(const std::string& user, bool ready, bool merid) {
    return accessJson(200, {{"user_id", user}, {"ready", ready}, {"merid", merid}});
}

ScriptedReply invitationReply(char digit) {
    return accessJson(200, {{"id", std::string(32, digit)},
                            {"url", invitationLinkOf(digit).toStdString()},
                            {"state", "pending"}});
}

AccessApiFixture::AccessApiFixture() {
    ServiceOrigin::setCurrent({QString::fromLatin1(kHost), origin.port()});
    const std::filesystem::path root = m_dir.path().toStdString();
    host.addHandler(std::make_unique<host::AccessStoreHandler>(root / "support" / "native", root / "machine"));
    const HttpClientFactory clients(
        HttpClientOptions{.resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(QLatin1String(kHost)).arg(origin.port())},
                          .extraCaPem = origin.caPem(),
                          .clock = &clock,
                          .scheduler = &clock});
    backend = std::make_shared<HttpAccessBackend>(HttpAccessBackend::defaultBase(), clients, clock);
    AtomicFile::setBeforeRenameHookForTests([this](const QString& pending) {
        if (!pending.endsWith(QStringLiteral("/access-record.json.pending"))) {
            return;
        }
        if (++m_recordWrites == m_failAt) {
            throw StateError(QStringLiteral("the native side failed this write"));
        }
    });
}

AccessApiFixture::~AccessApiFixture() {
    AtomicFile::setBeforeRenameHookForTests({});
    ServiceOrigin::setCurrent({});
}

std::shared_ptr<PersonalAccess> AccessApiFixture::makeAccess() {
    const NativeAccessStorage storage(
        MethodChannel(QString::fromLatin1(NativeAccessStorage::kChannel), host, clock),
        AppInfoEntity{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("27")});
    int* revocations = &m_revocations;
    return std::make_shared<PersonalAccess>(
        backend, storage, [storage]() { return storage.device(); },
        [revocations]() { return countRevocation(revocations); });
}

std::string AccessApiFixture::path(const std::string& name) {
    return "/api/access/v1/" + name;
}

std::vector<ReceivedRequest> AccessApiFixture::requestsTo(const std::string& name) const {
    std::vector<ReceivedRequest> found;
    for (auto& request : origin.requests()) {
        if (request.path == path(name)) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

std::vector<Json> AccessApiFixture::bodiesSentTo(const std::string& name) const {
    std::vector<Json> bodies;
    for (const auto& request : requestsTo(name)) {
        bodies.push_back(Json::parse(request.body));
    }
    return bodies;
}

std::filesystem::path AccessApiFixture::recordPath() const {
    return std::filesystem::path(m_dir.path().toStdString()) / "support" / "native" /
           host::AccessStoreHandler::kRecordFile;
}

Json AccessApiFixture::storedRecord() const {
    std::ifstream file(recordPath(), std::ios::binary);
    if (!file) {
        return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

void AccessApiFixture::storeRecordText(const std::string& text) const {
    std::filesystem::create_directories(recordPath().parent_path());
    std::ofstream(recordPath(), std::ios::binary | std::ios::trunc) << text;
}

QString AccessApiFixture::baseDirectory() const {
    return m_dir.path() + QStringLiteral("/base");
}

}  // namespace quil::test
