#pragma once

#include "app/core/events/home_error_entry.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quil {

// The home screen's list of problems, made and disposed by the home's state. The home reports the
// current problem of each source ("connection", "app-update", …) or its end; the centre keeps at
// most one live entry per source, keeps every earlier entry for its lifetime, and hands each new
// entry to the event log. Titles and messages are sanitised before anything keeps them, so
// addresses, credentials and keys reach neither the list, the dialog nor the event log.
// The clock must outlive the centre.
class HomeErrorCenter final : public ChangeNotifier {
public:
    // Called with each new entry; what it throws is ignored.
    using Report = std::function<void(const HomeErrorEntry&)>;

    explicit HomeErrorCenter(const Clock& clock, Report report = defaultReport(),
                             QObject* parent = nullptr);

    // Records the current problem of `source`. A repeat of the live entry changes nothing; a
    // different problem supersedes it. Nothing is recorded when the source is empty or the title
    // or message is empty once sanitised.
    void update(const QString& source, const QString& title, const QString& message);
    // Ends the live problem of `source`, if there is one.
    void resolve(const QString& source);
    void markSeen(const QSet<int>& ids);

    // Every entry, newest first.
    std::vector<HomeErrorEntry> entries() const;
    int activeCount() const;
    bool isEmpty() const { return m_entries.empty(); }

    // What the centre keeps of a title or message: the text above a stack trace, with addresses,
    // credentials and key-like words masked, trimmed.
    static QString safeText(const QString& text);

    // The event log's `reportHomeError`.
    static Report defaultReport();

private:
    QDateTime now() const;
    std::optional<std::size_t> newestLive(const QString& source) const;

    const Clock& m_clock;
    Report m_report;
    // In order of creation.
    std::vector<HomeErrorEntry> m_entries;
    int m_nextId = 1;
};

}  // namespace quil
