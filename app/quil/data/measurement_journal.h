#pragma once

#include "app/core/async/serial_queue.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

namespace quil {

// Keeps every speed measurement from its start until the service confirmed its upload, with a
// random installation identity on each record, and remembers the report form of the newest valid
// measurement even after its record has gone. With a folder the journal is "measurements.json"
// there (one compact JSON object, rewritten whole through AtomicFile: 0600 in a 0700 folder);
// without one it lives in memory for the life of the process. Operations run one after another
// on the journal's own chain, and a failed one never blocks the next. Lives on the event loop;
// it must outlive every operation it started. One journal object per folder: two would not
// coordinate.
class MeasurementJournal {
public:
    using Record = nlohmann::ordered_json;

    static constexpr std::size_t kCapacity = 500;
    static constexpr qint64 kMaxFileBytes = 4'194'304;

    // No input or output happens here; the first operation loads the file.
    explicit MeasurementJournal(std::optional<QString> directory = std::nullopt);

    // Stores a measurement that has started, marked running. Refuses a 501st record with
    // FileSystemException "Measurement queue full". A failed rewrite passes its error on; the
    // record stays in memory.
    QCoro::Task<void> begin(Record record);
    // Replaces the running record of the same id by the finished one and keeps its report form
    // when it is the newest. A failed rewrite takes the report form back and passes its error on.
    QCoro::Task<void> finish(Record record);
    // Copies of the finished records, oldest first.
    QCoro::Task<std::vector<Record>> pending();
    // Removes a record the service confirmed. A failed rewrite puts it back (last) and passes
    // its error on.
    QCoro::Task<void> acknowledge(QString id);
    // The report form of the newest valid measurement, or none. Before the first load it only
    // reads the file: nothing in memory or on disk changes.
    QCoro::Task<std::optional<Record>> latestForReport();

    const std::optional<QString>& directory() const { return m_directory; }
    // Empty without a folder.
    QString filePath() const;

private:
    struct Contents;

    void load();
    void persist() const;
    std::optional<Contents> readFile() const;
    void setAside(const QString& reason) const;

    std::optional<QString> m_directory;
    std::optional<QString> m_installationId;
    std::optional<Record> m_lastMeasurement;
    // Measurement id to record, in the order the measurements began; replacing keeps the place.
    Record m_records = Record::object();
    SerialQueue m_chain;
    bool m_loaded = false;
};

}  // namespace quil
