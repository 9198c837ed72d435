#pragma once

#include "app/quil/data/http_access_backend.h"
#include "app/quil/domain/personal_access.h"
#include "host/native_host.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_origin.h"

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quil::test {

// Identifiers in the access API's forms.
inline const std::string kAccessUser = "0123456789abcdef0123456789abcdef";
inline const std::string kOtherAccessUser = "fedcba9876543210fedcba9876543210";
// The bearer grant of `user`: it carries the user id.
std::string accessGrantOf(const std::string& user);
// An invitation link in the app's form whose invitation id is 32 times `digit`.
QString invitationLinkOf(char digit);

// Replies of the access API, in its JSON form.
ScriptedReply accessJson(int status, const nlohmann::ordered_json& body);
ScriptedReply accessError(int status, const std::string& error);
ScriptedReply sessionReply(const std::string& user, bool ready, bool merid = false);
ScriptedReply statusReply(const std::string& user, bool ready, bool merid = false);
// The current or replacing invitation whose id is 32 times `digit`.
ScriptedReply invitationReply(char digit);

// The access API on a loopback TLS origin under the service's name, and the host's real access
// store in a NativeHost over a temporary folder: the two sides an access model speaks to. Every
// model made here is a fresh start over the same stored record. Record writes are counted, and a
// chosen one can be made to fail as the native side fails it. One lives at a time: it installs
// the service origin and the write hook process-wide.
class AccessApiFixture {
public:
    static constexpr auto kHost = "api.quilvpn.example";

    AccessApiFixture();
    ~AccessApiFixture();
    AccessApiFixture(const AccessApiFixture&) = delete;
    AccessApiFixture& operator=(const AccessApiFixture&) = delete;

    std::shared_ptr<PersonalAccess> makeAccess();

    // "/api/access/v1/" + `name`, the origin's script key.
    static std::string path(const std::string& name);
    std::vector<ReceivedRequest> requestsTo(const std::string& name) const;
    // The JSON bodies sent to `name`, in order.
    std::vector<nlohmann::ordered_json> bodiesSentTo(const std::string& name) const;

    // The stored record as the native side keeps it; null when nothing is stored.
    nlohmann::ordered_json storedRecord() const;
    void storeRecordText(const std::string& text) const;
    // Record writes that reached the native side so far (failed ones included).
    int recordWrites() const { return m_recordWrites; }
    // Makes the native side refuse the `nth` record write from now on (1 = the next one).
    void failRecordWrite(int nth) { m_failAt = m_recordWrites + nth; }

    // The app's base directory, for per-user caches.
    QString baseDirectory() const;
    int revocations() const { return m_revocations; }

    FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {kHost}};
    host::NativeHost host;
    std::shared_ptr<HttpAccessBackend> backend;

private:
    std::filesystem::path recordPath() const;

    QTemporaryDir m_dir;
    std::atomic<int> m_recordWrites = 0;
    std::atomic<int> m_failAt = 0;
    int m_revocations = 0;
};

}  // namespace quil::test
