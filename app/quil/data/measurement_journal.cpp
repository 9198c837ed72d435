/*
 * Keeps measurement records in one JSON object in memory and rewrites the whole file after a
 * change. Each asynchronous operation wraps its work in a job on m_chain, so a job sees the state
 * the one before it left. The jobs that change or list records start with load(), which reads the
 * file the first time, settles what an earlier process left behind and fixes the installation
 * identity. begin, finish and acknowledge then edit m_records and call persist(). latestForReport
 * never loads: until another job has done so, it answers straight from readFile(). The "_running"
 * key in a record separates a measurement under way from one that pending() may hand out.
 */
#include "app/quil/data/measurement_journal.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/core/logging/logger.h"
#include "app/core/time/iso_time.h"
#include "app/core/utils/random_id.h"
#include "app/quil/domain/diagnostics.h"
#include "app/utils/bounded_json.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// A record nests "services", a probe list and its entries below the journal's two levels.
constexpr int kMostDepth = 16;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("MeasurementJournal"));
    return instance;
}

// The newest report form among `candidate` (a report form, or anything else for none) and the
// values of `records`, in their order: a later record wins unless it started strictly earlier.
std::optional<Json> newest(const Json& candidate, const Json& records) {
    // The candidate sets the time to beat, and a null or otherwise unusable one sets none, so the
    // first record with a report form is then taken whatever its start.
    std::optional<Json> best = candidate.is_object() ? measurementReportSnapshot(candidate) : std::nullopt;
    std::optional<WallTime> bestStart;
    if (best) {
        bestStart = parseIsoUtc(QString::fromStdString((*best)["started_at"].get<std::string>()));
    }
    for (const auto& record : records) {
        auto form = measurementReportSnapshot(record);
        if (!form) {
            continue;
        }
        // A report form's start time always parses.
        const auto start = parseIsoUtc(QString::fromStdString((*form)["started_at"].get<std::string>()));
        // Only a strictly earlier start loses, so a tie goes to the later entry: of starts 10:05,
        // 10:00 and 10:05, the third is returned.
        if (best && start < bestStart) {
            continue;
        }
        best = std::move(form);
        bestStart = start;
    }
    return best;
}

std::string recordId(const Json& record) {
    const auto id = record.find("id");
    // find() on a value that is not an object gives end() rather than throwing, so the three tests
    // can share one error. begin and finish reach this before they insert, so a record without a
    // usable id leaves m_records as it was.
    if (!record.is_object() || id == record.end() || !id->is_string()) {
        throw ArgumentError(QStringLiteral("Measurement record without an id"));
    }
    return id->get<std::string>();
}

}  // namespace

// The parts of a journal file that every reader relies on: an object whose "records" is an
// object of objects.
struct MeasurementJournal::Contents {
    Json document;
};

MeasurementJournal::MeasurementJournal(std::optional<QString> directory) : m_directory(std::move(directory)) {}

QString MeasurementJournal::filePath() const {
    return m_directory ? *m_directory + QStringLiteral("/measurements.json") : QString();
}

// None means there is no folder or no file yet. Input and output errors and rejected content throw
// different types, and load() relies on that: it sets the file aside only for a FormatException.
std::optional<MeasurementJournal::Contents> MeasurementJournal::readFile() const {
    if (!m_directory) {
        return std::nullopt;
    }
    const QString path = filePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Taken before exists(), which makes system calls of its own and may overwrite errno.
        const int error = errno;
        if (!file.exists()) {
            return std::nullopt;
        }
        throwFileSystemError(QStringLiteral("cannot read measurement journal"), path, error);
    }
    // The one byte beyond the limit tells a full file from an oversized one: 4,194,304 bytes pass,
    // while reading 4,194,305 means the file is too large. Nothing past that is brought into
    // memory.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throwFileSystemError(QStringLiteral("cannot read measurement journal"), path, errno);
    }
    if (bytes.size() > kMaxFileBytes) {
        throw FormatException(QStringLiteral("Measurement journal too large"));
    }
    auto document = parseBoundedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                     kMostDepth);
    if (!document) {
        throw FormatException(QStringLiteral("Measurement journal is not JSON"));
    }
    // Each record must be an object because load() and newest() look up keys in them, and value()
    // on another kind of JSON throws a library error that load() does not catch as a
    // FormatException.
    const auto records = document->find("records");
    if (!document->is_object() || records == document->end() || !records->is_object() ||
        !std::ranges::all_of(*records, [](const Json& record) { return record.is_object(); })) {
        throw FormatException(QStringLiteral("Measurement journal has no records"));
    }
    return Contents{std::move(*document)};
}

void MeasurementJournal::setAside(const QString& reason) const {
    const QString path = filePath();
    const QString corrupt = *m_directory + QStringLiteral("/measurements.corrupt");
    // rename(2) replaces an older copy: only the latest unreadable journal is kept.
    if (std::rename(path.toUtf8().constData(), corrupt.toUtf8().constData()) != 0) {
        throwFileSystemError(QStringLiteral("cannot set aside measurement journal"), path, errno);
    }
    logger().warning(QStringLiteral("measurement journal unreadable (%1); kept as measurements.corrupt, starting afresh")
                         .arg(reason));
}

void MeasurementJournal::load() {
    if (m_loaded) {
        return;
    }
    // Declared outside the try so that the code after it can tell a usable journal from none; a
    // missing file and one set aside both arrive there empty.
    std::optional<Contents> contents;
    try {
        contents = readFile();
        if (contents) {
            static const QRegularExpression idShape(
                QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
            const auto id = contents->document.find("installation_id");
            // The identity is checked here and not in readFile(), so latestForReport can still
            // answer from a file whose identity load() would reject.
            if (id == contents->document.end() || !id->is_string() ||
                !idShape.match(QString::fromStdString(id->get<std::string>())).hasMatch()) {
                throw FormatException(QStringLiteral("Invalid installation"));
            }
        }
    } catch (const FormatException& rejected) {
        // A journal that cannot be read would refuse every later measurement for good; it is
        // kept aside for a look and the journal starts afresh. File-system errors pass on.
        setAside(rejected.message());
        // When the identity was what failed, contents already holds the parsed file and must be
        // dropped, or the rejected records would be taken over below.
        contents.reset();
    }
    if (contents) {
        Json& document = contents->document;
        m_installationId = QString::fromStdString(document["installation_id"].get<std::string>());
        Json records = Json::object();
        for (auto& [id, record] : document["records"].items()) {
            // A mark found in the file belongs to a measurement that was begun but not finished
            // before the journal was loaded. {"id":"a","_running":true} becomes
            // {"id":"a","status":"interrupted"}, and without the mark pending() returns it like a
            // finished one.
            const bool running = record.value("_running", Json()) == true;
            record.erase("_running");
            if (running) {
                record["status"] = "interrupted";
            }
            records[id] = std::move(record);
        }
        m_records = std::move(records);
        // The stored form goes in as the candidate because its record may have been acknowledged
        // and removed, yet it can still be newer than the records that remain.
        m_lastMeasurement = newest(document.value("last_measurement", Json()), m_records);
    }
    // Still empty for a new, set-aside or memory-only journal. After a failed first write the
    // identity made here stays, so the next attempt uses the same one.
    if (!m_installationId) {
        m_installationId = measurementId();
    }
    // Written even when nothing was read, so a new identity and the interrupted marks reach the
    // disk at once. m_loaded follows the write: if it throws, the next job loads again.
    persist();
    m_loaded = true;
}

void MeasurementJournal::persist() const {
    if (!m_directory) {
        return;
    }
    Json document = Json::object();
    document["installation_id"] = m_installationId->toStdString();
    document["records"] = m_records;
    if (m_lastMeasurement) {
        document["last_measurement"] = *m_lastMeasurement;
    }
    AtomicFile::write(filePath(), *m_directory + QStringLiteral("/measurements.pending"),
                      QByteArray::fromStdString(document.dump()));
}

QCoro::Task<void> MeasurementJournal::begin(Record record) {
    // Jobs are named before the co_await: g++ 12 mishandles lambda temporaries inside a co_await
    // expression.
    std::function<QCoro::Task<void>()> job = [this, record = std::move(record)]() -> QCoro::Task<void> {
        load();
        // Running and finished records both count, so acknowledge is what makes room. With 499
        // held one more is taken; with 500 the call is refused, even for an id already present.
        if (m_records.size() >= kCapacity) {
            throw FileSystemException(QStringLiteral("Measurement queue full"), QString(), std::nullopt);
        }
        Record copy = record;
        copy["installation_id"] = m_installationId->toStdString();
        copy["_running"] = true;
        m_records[recordId(record)] = std::move(copy);
        persist();
        co_return;
    };
    co_await m_chain.run<void>(std::move(job));
}

QCoro::Task<void> MeasurementJournal::finish(Record record) {
    std::function<QCoro::Task<void>()> job = [this, record = std::move(record)]() -> QCoro::Task<void> {
        load();
        Record copy = record;
        copy.erase("_running");
        copy["installation_id"] = m_installationId->toStdString();
        // Replaces the value under the same id, or adds it when begin never stored one; no
        // capacity check applies here. If the write below fails, the finished record stays in
        // memory and goes out with the next successful write.
        m_records[recordId(record)] = copy;
        auto previous = m_lastMeasurement;
        // The list holds just this record, so the remembered form changes only if the record has a
        // report form that did not start before it.
        m_lastMeasurement = newest(m_lastMeasurement.value_or(Json()), Json::array({copy}));
        try {
            persist();
        } catch (...) {
            m_lastMeasurement = std::move(previous);
            throw;
        }
        co_return;
    };
    co_await m_chain.run<void>(std::move(job));
}

QCoro::Task<std::vector<MeasurementJournal::Record>> MeasurementJournal::pending() {
    std::function<QCoro::Task<std::vector<Record>>()> job = [this]() -> QCoro::Task<std::vector<Record>> {
        load();
        std::vector<Record> finished;
        for (const auto& record : m_records) {
            // A missing mark reads as null, which differs from true, so the record counts as
            // finished.
            if (record.value("_running", Json()) != true) {
                finished.push_back(record);
            }
        }
        co_return finished;
    };
    co_return co_await m_chain.run<std::vector<Record>>(std::move(job));
}

QCoro::Task<void> MeasurementJournal::acknowledge(QString id) {
    std::function<QCoro::Task<void>()> job = [this, id = id.toStdString()]() -> QCoro::Task<void> {
        load();
        std::optional<Record> removed;
        // An unknown id removes nothing and is no error; the file is still rewritten.
        if (const auto found = m_records.find(id); found != m_records.end()) {
            removed = std::move(*found);
            m_records.erase(id);
        }
        try {
            persist();
        } catch (...) {
            if (removed) {
                // The key was erased, so this inserts at the end. Without it a record still in the
                // file would be missing from memory, and the next write would lose it.
                m_records[id] = std::move(*removed);
            }
            throw;
        }
        co_return;
    };
    co_await m_chain.run<void>(std::move(job));
}

QCoro::Task<std::optional<MeasurementJournal::Record>> MeasurementJournal::latestForReport() {
    std::function<QCoro::Task<std::optional<Record>>()> job = [this]() -> QCoro::Task<std::optional<Record>> {
        if (m_loaded) {
            co_return m_lastMeasurement ? measurementReportSnapshot(*m_lastMeasurement) : std::nullopt;
        }
        // Reading without load() avoids the rewrite and the setting aside, so an unreadable file
        // reaches the caller here as an exception and stays where it is.
        const auto contents = readFile();
        if (!contents) {
            co_return std::nullopt;
        }
        co_return newest(contents->document.value("last_measurement", Json()), contents->document.at("records"));
    };
    co_return co_await m_chain.run<std::optional<Record>>(std::move(job));
}

}  // namespace quil
