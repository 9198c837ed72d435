#pragma once

#include "app/core/async/shared_future.h"
#include "app/quil/data/diagnostics_io.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quil::test {

// A support client whose measurement and report wait for the test: `measure` samples the context
// once, keeps its callbacks and waits until `finish` (or a stop, which ends it as the real client
// does: phase stopped with the numbers it had); `sendReport` records what it was given and waits
// until `confirm` or `refuse`, after running `onReport` (a test's stand-in for work the call does
// before it first waits). A failure set in `measureFailure` refuses at once.
class HeldDiagnosticsBackend final : public DiagnosticsBackend {
public:
    struct Report {
        ReportContext context;
        QString description;
        QString modeLabel;
    };

    QCoro::Task<SpeedReading> measure(SpeedProgress onProgress, ContextSampler captureContext) override {
        ++measures;
        if (measureFailure) {
            measureFailure.rethrow();
        }
        progress = std::move(onProgress);
        context = std::move(captureContext);
        contexts.push_back(context());
        m_measurement = Completer<SpeedReading>();
        const auto result = m_measurement->future();
        SpeedReading reading = co_await result;
        progress = {};
        co_return reading;
    }
    SharedFuture<void> syncHistory() override {
        ++historySyncs;
        Completer<void> done;
        done.complete();
        return done.future();
    }
    QCoro::Task<void> sendReport(ReportContext context, QString description, QString modeLabel) override {
        reports.push_back({std::move(context), std::move(description), std::move(modeLabel)});
        m_report = Completer<void>();
        if (onReport) {
            onReport();
        }
        const auto sent = m_report->future();
        co_await sent;
    }
    void cancelMeasurement() override {
        ++cancels;
        if (m_measurement && !m_measurement->isCompleted()) {
            SpeedReading stopped = last;
            stopped.phase = CheckPhase::stopped;
            m_measurement->complete(stopped);
        }
    }
    void dispose() override { ++disposals; }

    // Reports progress as the real client does, and remembers it for a stop.
    void report(const SpeedReading& reading) {
        last = reading;
        progress(reading);
    }
    void finish(SpeedReading reading) { m_measurement->complete(std::move(reading)); }
    void failMeasurement(ErrorPtr error) { m_measurement->fail(std::move(error)); }
    bool measuring() const { return m_measurement && !m_measurement->isCompleted(); }
    void confirm() { m_report->complete(); }
    void refuse(ErrorPtr error) { m_report->fail(std::move(error)); }
    bool reporting() const { return m_report && !m_report->isCompleted(); }

    ErrorPtr measureFailure;
    std::function<void()> onReport;
    SpeedProgress progress;
    ContextSampler context;
    std::vector<MeasurementContext> contexts;
    SpeedReading last;
    std::vector<Report> reports;
    int measures = 0;
    int historySyncs = 0;
    int cancels = 0;
    int disposals = 0;

private:
    std::optional<Completer<SpeedReading>> m_measurement;
    std::optional<Completer<void>> m_report;
};

}  // namespace quil::test
