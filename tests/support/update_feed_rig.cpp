#include "tests/support/update_feed_rig.h"

#include "app/core/http/http_client.h"
#include "app/core/http/http_error.h"
#include "app/quil/data/published_mac_policy_backend.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_origin.h"
#include "tests/support/async_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace quil::test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const QString kChannel = QString::fromLatin1(host::UpdatesChannelHandler::kChannel);

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next call signs or reads the file.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The parameters are taken by value because a coroutine frame keeps copies of values but only the
// addresses of references. Calls other than "status" are not kept, yet they get the same null
// answer.
QCoro::Task<Json> record(std::shared_ptr<std::vector<Json>> statuses, MethodCall call) {
    if (call.method == QStringLiteral("status")) {
        statuses->push_back(std::move(call.arguments));
    }
    co_return Json();
}

QCoro::Task<Json> unreachableService(QString) {
    throw SocketException(QStringLiteral("unreachable"), ECONNREFUSED);
    // Never reached, but it makes the function a coroutine: the exception then travels in the task
    // to whoever awaits it, instead of leaving the call itself.
    co_return Json();
}

// Gives build 57 as text, the same build settings() gives the handler as a number, so both ends
// agree on what is installed.
QCoro::Task<AppInfoEntity> installedApp() {
    co_return AppInfoEntity{.version = QStringLiteral("1.4.2"),
                            .buildNumber = QString::number(UpdateFeedRig::kInstalledBuild)};
}

}  // namespace

// Writes each byte as two digits, high half first, so leading zeros stay: 0x0a becomes "0a". The
// result has 64 digits for any input, the empty one included.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

// Writes the archive into a memory block of fixed size, so the room is reckoned first: 64 KiB,
// plus each entry's content and 4096 bytes for its headers and padding. One entry of 4096 bytes
// gives 65536 + 4096 + 4096 = 73728.
std::string makeArchive(const std::vector<ArchiveEntry>& entries, bool gzip) {
    std::size_t room = 64 * 1024;
    for (const auto& entry : entries) {
        room += entry.content.size() + 4096;
    }
    std::string buffer(room, '\0');
    std::size_t used = 0;
    archive* writer = archive_write_new();
    if (gzip) {
        archive_write_add_filter_gzip(writer);
    }
    // The filter and the format must be chosen before the writer is opened.
    archive_write_set_format_gnutar(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case ArchiveEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        // A hard link is a regular file entry that names its target; it carries no size and no
        // data of its own.
        case ArchiveEntry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            break;
        case ArchiveEntry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case ArchiveEntry::Kind::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        }
        archive_write_header(writer, entry);
        // Only files have a body. For links `content` is the target, already stored in the header,
        // and must not be written as data.
        if (item.kind == ArchiveEntry::Kind::file && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive, so `used` is final only
    // after it. The result is kept in a flag so that the writer is freed before the throw.
    const bool closed = archive_write_close(writer) == ARCHIVE_OK;
    archive_write_free(writer);
    if (!closed) {
        throw std::runtime_error("making the archive failed");
    }
    // Drops the unused room; otherwise zero bytes would trail the archive and count in its length
    // and digest.
    buffer.resize(used);
    return buffer;
}

// The fixed seed makes equal sizes give equal archives, so a digest taken from one call holds for
// the next. `bytes` sizes the payload alone; headers and the small program come on top.
std::string soundArchive(std::size_t bytes) {
    // Random bytes do not compress, so the archive is about as large as asked.
    std::mt19937 random(7);
    std::string payload(bytes, '\0');
    for (auto& byte : payload) {
        byte = static_cast<char>(random());
    }
    using Kind = ArchiveEntry::Kind;
    return makeArchive({{"bin/", Kind::folder, {}, 0755},
                        {"bin/quilvpn", Kind::file, "#!/bin/true\n", 0755},
                        {"lib/", Kind::folder, {}, 0755},
                        {"lib/payload.bin", Kind::file, payload, 0644}});
}

// The members are built before this body runs, so the origin already has its port. The program
// must be written before it is signed, and both must be done before settings() bases the trust on
// it.
UpdateFeedRig::UpdateFeedRig() {
    ServiceOrigin::setCurrent({QStringLiteral("api.quilvpn.example"), origin.port()});
    m_app = fs::path(m_dir.path().toStdString()) / "quilvpn";
    writeFile(m_app, "the app's program");
    authority.sign(m_app, kTeam, "local.tarsen.quilvpn");
}

UpdateFeedRig::~UpdateFeedRig() {
    // Sets an empty origin, not the one that was in force before the rig.
    ServiceOrigin::setCurrent({});
}

std::string UpdateFeedRig::folder() {
    return "/support/app-updates/4d7f0b3e9a12c6f85e0d4b7a31c9f26e8b05d1a7c43f9e60/";
}

QString UpdateFeedRig::appcastLink() const {
    return QStringLiteral("https://api.quilvpn.example:%1%2macos-appcast.xml")
        .arg(origin.port())
        .arg(QString::fromStdString(folder()));
}

// The authority signs files, so the content passes through a scratch file that each call
// overwrites. The signature is read from beside it: "to-sign" gives "to-sign.sig".
std::string UpdateFeedRig::signatureOf(const std::string& content, const std::string& team,
                                       const std::string& identifier) {
    const fs::path file = fs::path(m_dir.path().toStdString()) / "to-sign";
    writeFile(file, content);
    authority.sign(file, team, identifier);
    return readFile(fs::path(file) += ".sig");
}

// Length and digest are taken from the archive itself, so they match what publish() serves. Fields
// go in unescaped and must already be valid XML text. The href is a bare name, to be found beside
// the appcast; no releases give an empty list.
std::string UpdateFeedRig::appcastOf(const std::vector<Release>& releases) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<appcast>\n";
    for (const auto& release : releases) {
        xml += "  <release>\n    <version>" + release.version + "</version>\n    <build>" +
               std::to_string(release.build) + "</build>\n    <platform>" + release.platform +
               "</platform>\n    <notes>" + release.notes + "</notes>\n    <archive href=\"" + release.name +
               "\" length=\"" + std::to_string(release.archive.size()) + "\" sha256=\"" +
               sha256Hex(release.archive) + "\"/>\n  </release>\n";
    }
    return xml + "</appcast>\n";
}

void UpdateFeedRig::publish(const Release& release) {
    ScriptedReply appcast = ScriptedReply::ok(appcastOf({release}));
    // Replaces the reply's default "text/plain".
    appcast.contentType = "application/xml";
    origin.script(folder() + "macos-appcast.xml", appcast);
    origin.script(folder() + release.name, ScriptedReply::ok(release.archive));
    origin.script(folder() + release.name + ".sig",
                  ScriptedReply::ok(signatureOf(release.archive, release.team, release.identifier)));
}

host::UpdatesChannelHandler::Settings UpdateFeedRig::settings() {
    host::UpdatesChannelHandler::Settings settings;
    settings.stagingFolder = stagingFolder();
    settings.installPrefix = "/opt/quil vpn";
    settings.trust = host::UpdateTrust(authority.anchorPem(), m_app);
    const QString name = QStringLiteral("api.quilvpn.example:%1").arg(origin.port());
    // The factory and the guide callback hold `this`, so the rig must outlive every handler made
    // from these settings. Clock and scheduler are the same fake, so client timeouts move only
    // when the test moves time.
    settings.clients = HttpClientFactory([this, name]() {
        return std::make_unique<HttpClient>(HttpClientOptions{.resolve = {name + QStringLiteral(":127.0.0.1")},
                                                              .extraCaPem = origin.caPem(),
                                                              .clock = &clock,
                                                              .scheduler = &clock});
    });
    settings.scheduler = &clock;
    settings.platform = QString::fromLatin1(kPlatform);
    settings.installedBuild = kInstalledBuild;
    settings.showGuide = [this](const QString& command) { guides.push_back(command); };
    return settings;
}

void UpdateFeedRig::install(const std::function<void(host::UpdatesChannelHandler::Settings&)>& adjust) {
    auto chosen = settings();
    // Calling an empty std::function throws, and the default argument is an empty one.
    if (adjust) {
        adjust(chosen);
    }
    host.addHandler(std::make_unique<host::UpdatesChannelHandler>(host, std::move(chosen)));
    // The callback shares ownership of the status vector instead of pointing into the rig.
    MethodChannel(kChannel, host).setHandler(
        [statuses = m_statuses](MethodCall call) { return record(statuses, std::move(call)); });
}

// Unlike install(), this sets no recorder on the channel, so lastPhase() and waitForPhase() are
// meant for rigs set up with install().
std::shared_ptr<MacAppUpdates> UpdateFeedRig::bridge(
    const std::function<void(host::UpdatesChannelHandler::Settings&)>& adjust) {
    auto chosen = settings();
    if (adjust) {
        adjust(chosen);
    }
    host.addHandler(std::make_unique<host::UpdatesChannelHandler>(host, std::move(chosen)));
    auto policy = std::make_shared<AppleReleasePolicy>(
        MethodChannel(QStringLiteral("local.tarsen.quilvpn/access"), host, clock), unreachableService);
    auto backend = std::make_unique<PublishedMacPolicyBackend>(installedApp, std::move(policy),
                                                               ReleasePolicyLoader::endpoint());
    return std::make_shared<MacAppUpdates>(MacAppUpdates::defaultFeedLink(),
                                           std::make_unique<IosUpdateController>(std::move(backend), clock),
                                           MethodChannel(kChannel, host, clock));
}

// Nothing recorded gives nullopt, while a status without a "phase" gives an empty string. The last
// status must be a JSON object, since value() throws on other kinds.
std::optional<std::string> UpdateFeedRig::lastPhase() const {
    if (m_statuses->empty()) {
        return std::nullopt;
    }
    return m_statuses->back().value("phase", std::string());
}

Json UpdateFeedRig::call(const QString& method, Json arguments) {
    return runTask(MethodChannel(kChannel, host).invoke(method, std::move(arguments)));
}

// Looks only at the newest status: a phase that another one replaces between two polls goes
// unseen. Before the first status the comparison is false, as nullopt equals no string.
void UpdateFeedRig::waitForPhase(const std::string& phase) {
    waitUntil([this, &phase]() { return lastPhase() == phase; });
}

fs::path UpdateFeedRig::stagingFolder() const {
    return fs::path(m_dir.path().toStdString()) / "support" / "native" / "updates";
}

std::vector<std::string> UpdateFeedRig::stagedFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code given, a folder that does not exist yet yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(stagingFolder(), error)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quil::test
