/*
 * Keeps product events in one JSON file until they are delivered, and supplies filtered copies for
 * a report. load() fills the in-memory records and installation id once; append(), pending() and
 * acknowledge() call it first and then work on memory, and the two that change records rewrite the
 * whole file. A record starts unsent, is handed out by pending() and is marked sent by
 * acknowledge(), but stays until its place is needed. recentForReport() reads the file itself
 * instead and passes entries through reportEventSnapshot(). The four coroutines run their work as
 * jobs on m_chain.
 */
#include "app/core/events/app_log_journal.h"

#include "app/core/error/app_error.h"
#include "app/core/events/app_event.h"
#include "app/core/events/app_log.h"
#include "app/core/files/atomic_file.h"
#include "app/core/files/private_folder.h"
#include "app/core/utils/random_id.h"
#include "app/utils/bounded_json.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

bool isLowerHexId(const Json& value) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}\\z"));
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

// A journal file that cannot be used as such; its content is discarded.
struct Rejected {};

std::optional<QByteArray> readFile(const QString& path, bool& tooLarge) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throwFileSystemError(QStringLiteral("cannot read event journal"), path, errno);
    }
    // One byte over the limit is enough to detect an oversized file without reading all of it:
    // exactly kMaxFileBytes passes, one more does not.
    QByteArray bytes = file.read(AppLogJournal::kMaxFileBytes + 1);
    tooLarge = bytes.size() > AppLogJournal::kMaxFileBytes;
    return bytes;
}

}  // namespace

AppLogJournal::AppLogJournal(QString folder) : m_folder(std::move(folder)) {}

QString AppLogJournal::filePath() const {
    return m_folder + QStringLiteral("/app-events.json");
}

// m_installation doubles as the loaded flag, so later calls return at once. A malformed file is
// dropped as a whole, installation id included, and the journal starts empty under a new id.
// Nothing is written to the journal file here; the new id reaches the disk with the next write().
void AppLogJournal::load() {
    if (m_installation) {
        return;
    }
    PrivateFolder::ensure(m_folder, QStringLiteral("cannot create event journal folder"));
    bool tooLarge = false;
    const auto bytes = readFile(filePath(), tooLarge);
    if (bytes) {
        try {
            if (tooLarge) {
                throw Rejected{};
            }
            const auto parsed = parseBoundedJson(std::string_view(bytes->constData(), bytes->size()), kMaxDepth);
            if (!parsed) {
                throw Rejected{};
            }
            const Json& document = *parsed;
            if (!document.is_object() || !document.contains("installation") || !isLowerHexId(document["installation"]) ||
                !document.contains("records") || !document["records"].is_array() ||
                document["records"].size() > static_cast<std::size_t>(kCapacity)) {
                throw Rejected{};
            }
            // Collected aside, so one bad record rejects the file before m_records is touched. The
            // type of sent matters later: value("sent", false) throws when the key holds anything
            // but a boolean.
            std::vector<Record> records;
            for (const auto& record : document["records"]) {
                if (!record.is_object() || !record.contains("id") || !record["id"].is_string() ||
                    !record.contains("sent") || !record["sent"].is_boolean()) {
                    throw Rejected{};
                }
                records.push_back(record);
            }
            m_records = std::move(records);
            m_installation = QString::fromStdString(document["installation"].get<std::string>());
            m_dropped = 0;
            if (document.contains("dropped") && document["dropped"].is_number_integer()) {
                m_dropped = std::clamp<qint64>(document["dropped"].get<std::int64_t>(), 0, kMaxDropped);
            }
        } catch (const Rejected&) {
            m_records.clear();
            m_dropped = 0;
        } catch (const Json::exception&) {
            m_records.clear();
            m_dropped = 0;
        }
    }
    if (!m_installation) {
        m_installation = measurementId();
    }
}

// Needs load() to have run, since it dereferences m_installation. dump() throws on text that is
// not valid UTF-8, and does so before AtomicFile is called.
void AppLogJournal::write() {
    Json document = Json::object();
    document["installation"] = m_installation->toStdString();
    document["dropped"] = m_dropped;
    document["records"] = Json(m_records);
    AtomicFile::write(filePath(), filePath() + QStringLiteral(".pending"), QByteArray::fromStdString(document.dump()));
}

QCoro::Task<void> AppLogJournal::append(Record record, QString version) {
    // The job is named before the co_await: g++ 12 mishandles lambda temporaries inside a
    // co_await expression (it destroys them twice).
    std::function<QCoro::Task<void>()> job = [this, record = std::move(record), version]() -> QCoro::Task<void> {
        load();
        // Makes room for one record. The oldest sent record goes first and is not counted; with
        // none sent, the oldest unsent one is lost and m_dropped rises by one, up to kMaxDropped.
        while (static_cast<int>(m_records.size()) >= kCapacity) {
            auto victim = std::find_if(m_records.begin(), m_records.end(),
                                       [](const Record& r) { return r.value("sent", false) == true; });
            if (victim == m_records.end()) {
                victim = m_records.begin();
                m_dropped = std::min(m_dropped + 1, kMaxDropped);
            }
            m_records.erase(victim);
        }
        // Stamped after the eviction, so dropped already includes a loss this very record caused.
        // Keys of the same name set by the caller are overwritten.
        Record stored = record;
        stored["schema"] = 1;
        stored["id"] = measurementId().toStdString();
        stored["installation_id"] = m_installation->toStdString();
        stored["app_version"] = version.toStdString();
        stored["platform"] = "macos";
        stored["dropped"] = m_dropped;
        stored["sent"] = false;
        m_records.push_back(std::move(stored));
        write();
        co_return;
    };
    co_await m_chain.run<void>(std::move(job));
}

// Returns up to kBatchSize unsent records, oldest first, without marking them: the same records
// come back until acknowledge() names their ids. The sent flag is internal and is removed from the
// copies.
QCoro::Task<std::vector<AppLogJournal::Record>> AppLogJournal::pending() {
    std::function<QCoro::Task<std::vector<Record>>()> job = [this]() -> QCoro::Task<std::vector<Record>> {
        load();
        std::vector<Record> batch;
        for (const auto& record : m_records) {
            if (record.value("sent", false) != true) {
                Record copy = record;
                copy.erase("sent");
                batch.push_back(std::move(copy));
                if (static_cast<int>(batch.size()) == kBatchSize) {
                    break;
                }
            }
        }
        co_return batch;
    };
    co_return co_await m_chain.run<std::vector<Record>>(std::move(job));
}

QCoro::Task<void> AppLogJournal::acknowledge(QSet<QString> ids) {
    std::function<QCoro::Task<void>()> job = [this, ids = std::move(ids)]() -> QCoro::Task<void> {
        load();
        // Pointers into m_records stay valid because this job neither adds nor removes records.
        std::vector<Record*> marked;
        for (auto& record : m_records) {
            // Ids that match no unsent record are ignored.
            if (record.value("sent", false) != true && record["id"].is_string() &&
                ids.contains(QString::fromStdString(record["id"].get<std::string>()))) {
                record["sent"] = true;
                marked.push_back(&record);
            }
        }
        // If the write fails, the flags are taken back so that memory does not claim more than was
        // stored and pending() offers these records again. Only flags set by this call are reset.
        try {
            write();
        } catch (...) {
            for (auto* record : marked) {
                (*record)["sent"] = false;
            }
            throw;
        }
        co_return;
    };
    co_await m_chain.run<void>(std::move(job));
}

// Reads the disk without load(), so a report neither creates the folder nor replaces a damaged
// journal with an empty one. A missing file gives an empty list; a malformed one throws
// FormatException.
QCoro::Task<std::vector<AppLogJournal::Record>> AppLogJournal::recentForReport() {
    std::function<QCoro::Task<std::vector<Record>>()> job = [this]() -> QCoro::Task<std::vector<Record>> {
        bool tooLarge = false;
        const auto bytes = readFile(filePath(), tooLarge);
        if (!bytes) {
            co_return std::vector<Record>{};
        }
        if (tooLarge) {
            throw FormatException(QStringLiteral("Event journal too large"));
        }
        // Named, never quoted: a parser's message would carry the file's text into the report.
        auto parsed = parseBoundedJson(std::string_view(bytes->constData(), bytes->size()), kMaxDepth);
        if (!parsed) {
            throw FormatException(QStringLiteral("Event journal is not JSON"));
        }
        Json document = std::move(*parsed);
        if (!document.is_object() || !document.contains("records") || !document["records"].is_array()) {
            throw FormatException(QStringLiteral("Event journal records are not a list"));
        }
        const auto& records = document["records"];
        if (records.size() > static_cast<std::size_t>(kCapacity)) {
            throw FormatException(QStringLiteral("Event journal too large"));
        }
        std::vector<Record> kept;
        // Walks from the newest record back and counts only accepted ones, so rejected entries do
        // not use up report places. The reverse below restores oldest-first order.
        for (auto it = records.rbegin(); it != records.rend() && static_cast<int>(kept.size()) < kReportSize; ++it) {
            if (!it->is_object()) {
                continue;
            }
            if (auto snapshot = reportEventSnapshot(*it)) {
                kept.push_back(std::move(*snapshot));
            }
        }
        std::reverse(kept.begin(), kept.end());
        co_return kept;
    };
    co_return co_await m_chain.run<std::vector<Record>>(std::move(job));
}

// Builds a fresh object from known keys, so anything else in the record is left behind. The
// required fields decide whether there is a snapshot at all; an optional field with a bad value is
// just omitted.
std::optional<nlohmann::ordered_json> reportEventSnapshot(const nlohmann::ordered_json& record) {
    const auto text = [&](const char* key) -> std::optional<QString> {
        if (!record.contains(key) || !record[key].is_string()) {
            return std::nullopt;
        }
        return QString::fromStdString(record[key].get<std::string>());
    };
    const auto integer = [&](const char* key) -> std::optional<qint64> {
        if (!record.contains(key) || !record[key].is_number_integer()) {
            return std::nullopt;
        }
        return record[key].get<std::int64_t>();
    };
    static const QRegularExpression versionPattern(QStringLiteral("^[0-9][0-9A-Za-z.+_\\-]{0,39}\\z"));
    // The pattern fixes the shape, and QDateTime then rejects impossible values such as month 13.
    static const QRegularExpression atPattern(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{8,20}Z\\z"));
    static const QSet<QString> platforms = {QStringLiteral("android"), QStringLiteral("ios"), QStringLiteral("macos"),
                                            QStringLiteral("windows"), QStringLiteral("linux")};
    const auto version = text("app_version");
    const auto at = text("at");
    const auto platform = text("platform");
    const auto event = text("event");
    const auto dropped = integer("dropped");
    // A missing schema also fails, as an empty optional is not equal to 1. Presence is tested
    // before each dereference, so the order of these terms matters.
    if (integer("schema") != 1 || !record.contains("id") || !isLowerHexId(record["id"]) ||
        !record.contains("installation_id") || !isLowerHexId(record["installation_id"]) || !version ||
        !versionPattern.match(*version).hasMatch() || !at || !atPattern.match(*at).hasMatch() ||
        !QDateTime::fromString(*at, Qt::ISODateWithMs).isValid() || !platform || !platforms.contains(*platform) ||
        !event || !appEventFromWireValue(*event) || !dropped || *dropped < 0 ||
        *dropped > AppLogJournal::kMaxDropped) {
        return std::nullopt;
    }
    Json out = Json::object();
    for (const char* key : {"schema", "id", "installation_id", "app_version", "platform", "at", "event", "dropped"}) {
        out[key] = record[key];
    }
    // For this event the code is required: without a listed one the whole record is refused.
    if (*event == QStringLiteral("homeError")) {
        const auto code = text("home_error_code");
        if (!code || !AppLog::homeErrorCodes().contains(*code)) {
            return std::nullopt;
        }
        out["home_error_code"] = code->toStdString();
    }
    const std::pair<const char*, QSet<QString>> whitelisted[] = {
        {"mode", AppLog::modeCodes()},          {"state", AppLog::stateCodes()},
        {"action", AppLog::actionCodes()},      {"failure_stage", AppLog::failureStages()},
        {"cause_type", AppLog::causeTypes()},   {"platform_code", AppLog::platformCodes()},
        {"error_kind", AppLog::errorKinds()},
    };
    // A cause_type of "unknown", which errorDetails() writes for unlisted kinds, is not in
    // causeTypes() and so is omitted.
    for (const auto& [key, allowed] : whitelisted) {
        if (const auto value = text(key); value && allowed.contains(*value)) {
            out[key] = value->toStdString();
        }
    }
    if (const auto quality = text("quality");
        quality && *event == QStringLiteral("connectionState") && AppLog::qualityCodes().contains(*quality)) {
        out["quality"] = quality->toStdString();
    }
    // Here an out-of-range duration is omitted, whereas AppLog::record() clamps it. The upper
    // limit is the same in both places.
    if (const auto duration = integer("duration_ms"); duration && *duration >= 0 && *duration <= 3'600'000) {
        out["duration_ms"] = *duration;
    }
    if (const auto os = integer("os_error_code"); os && *os >= -1'000'000 && *os <= 1'000'000) {
        out["os_error_code"] = *os;
    }
    if (const auto rpc = integer("rpc_code"); rpc && *rpc >= 0 && *rpc <= 16) {
        out["rpc_code"] = *rpc;
    }
    const Json native = AppLog::nativeErrorDetails(record, "native_error_code", "native_error_domain");
    for (const auto& [key, value] : native.items()) {
        out[key] = value;
    }
    if (record.contains("frames") && record["frames"].is_array()) {
        Json frames = Json::array();
        const auto& source = record["frames"];
        // Looks at the first five entries only; one that is refused still uses a place.
        for (std::size_t i = 0; i < source.size() && i < 5; ++i) {
            if (!source[i].is_string()) {
                continue;
            }
            const QString frame = QString::fromStdString(source[i].get<std::string>());
            // isReducedFrame() alone would accept "/app/a.cpp:1" and "app/../a.cpp:1", so absolute
            // and parent paths are refused here.
            if (frame.size() <= 160 && !frame.startsWith(QLatin1Char('/')) && !frame.contains(QStringLiteral("..")) &&
                AppLog::isReducedFrame(frame)) {
                frames.push_back(frame.toStdString());
            }
        }
        out["frames"] = frames;
    }
    return out;
}

}  // namespace quil
