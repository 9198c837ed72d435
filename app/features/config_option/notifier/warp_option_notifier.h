#pragma once

#include "app/core/async/shared_run.h"
#include "app/core/container/async_value.h"
#include "app/core/container/notifier_provider.h"
#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>

namespace quil {

// The WARP configuration state: ready (the first account's generation log, or the empty text
// when accounts were stored earlier), missing (a `missingWarp` failure, or the core's error after
// the first account), or loading while a generation runs. Generation writes both accounts into
// the WARP option cells of the registry. Lives only while watched.
class WarpOptionNotifier : public Notifier<AsyncValue<QString>>,
                           public std::enable_shared_from_this<WarpOptionNotifier> {
public:
    AsyncValue<QString> build(CellRef ref) override;

    // Generates both accounts. One generation at a time: a call while one runs (through both
    // accounts) joins it and ends when it ends, so the id of one account is never stored with
    // the token of another.
    QCoro::Task<void> genWarps();

private:
    struct AccountCells;
    using Outcome = Result<QString, ErrorPtr>;

    QCoro::Task<Unit> generate();
    QCoro::Task<Outcome> generateAccount(AccountCells cells);
    void setIfAttached(AsyncValue<QString> next);

    SharedRun<Unit> m_generation;
};

inline const NotifierProvider<WarpOptionNotifier> warpOptionNotifierProvider{
    "warpOptionNotifierProvider", CellLifetime::autoDispose};

}  // namespace quil
