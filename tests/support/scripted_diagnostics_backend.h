#pragma once

#include "app/core/async/shared_future.h"
#include "app/quil/data/diagnostics_io.h"

namespace quil::test {

// A support client for screens that only start and stop its work: it counts each call and
// answers at once. `measure` and `sendReport` refuse, as a client that is busy does.
class ScriptedDiagnosticsBackend final : public DiagnosticsBackend {
public:
    QCoro::Task<SpeedReading> measure(SpeedProgress, ContextSampler) override {
        ++measures;
        throw DiagnosticsException(QStringLiteral("Проверка уже выполняется."));
        co_return SpeedReading{};
    }
    SharedFuture<void> syncHistory() override {
        ++historySyncs;
        Completer<void> done;
        done.complete();
        return done.future();
    }
    QCoro::Task<void> sendReport(ReportContext, QString, QString) override {
        ++reports;
        throw DiagnosticsException(QStringLiteral("Отчёт уже отправляется."));
        co_return;
    }
    void cancelMeasurement() override { ++cancels; }
    void dispose() override { ++disposals; }

    int measures = 0;
    int historySyncs = 0;
    int reports = 0;
    int cancels = 0;
    int disposals = 0;
};

}  // namespace quil::test
