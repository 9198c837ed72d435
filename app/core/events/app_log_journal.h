#pragma once

#include "app/core/async/serial_queue.h"

#include <nlohmann/json.hpp>

#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace quil {

// The private journal of product events: "app-events.json" in its folder, at most 500 records,
// rewritten whole and atomically on every change. Operations run one after another.
class AppLogJournal {
public:
    using Record = nlohmann::ordered_json;

    static constexpr int kCapacity = 500;
    static constexpr int kBatchSize = 40;
    static constexpr int kReportSize = 20;
    static constexpr qint64 kMaxFileBytes = 1'048'576;
    // The file nests the records two levels down; deeper than this it is not one of ours, and
    // copying a record nested to the size cap would overflow the stack.
    static constexpr int kMaxDepth = 32;
    static constexpr qint64 kMaxDropped = 1'000'000'000;

    explicit AppLogJournal(QString folder);

    QCoro::Task<void> append(Record record, QString version);
    QCoro::Task<std::vector<Record>> pending();
    QCoro::Task<void> acknowledge(QSet<QString> ids);
    QCoro::Task<std::vector<Record>> recentForReport();

    QString filePath() const;
    const std::optional<QString>& installationId() const { return m_installation; }
    qint64 dropped() const { return m_dropped; }

private:
    void load();
    void write();

    QString m_folder;
    std::vector<Record> m_records;
    std::optional<QString> m_installation;
    qint64 m_dropped = 0;
    SerialQueue m_chain;
};

// The report copy of a stored record, filtered field by field through the event whitelists, or
// nothing when the record does not have the stored form.
std::optional<nlohmann::ordered_json> reportEventSnapshot(const nlohmann::ordered_json& record);

}  // namespace quil
