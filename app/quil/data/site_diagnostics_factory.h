#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/site_diagnostics.h"

#include <memory>

namespace quil {

// The engine a site check page uses: the socket transport, 6 s per stage and 24 s in all, on
// `clock` and `scheduler` (which must outlive the engine and its checks). Never a test route.
std::shared_ptr<SiteDiagnosticsEngine> createSiteBackend(
    const Clock& clock = SystemClock::instance(), Scheduler& scheduler = SystemClock::instance());

}  // namespace quil
