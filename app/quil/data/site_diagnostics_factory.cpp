/*
 * Wires a site check engine to a new socket transport, giving both the same scheduler, with the
 * engine's own stage and overall limits.
 */
#include "app/quil/data/site_diagnostics_factory.h"

#include "app/quil/data/site_diagnostics_io.h"

namespace quil {

std::shared_ptr<SiteDiagnosticsEngine> createSiteBackend(const Clock& clock, Scheduler& scheduler) {
    return SiteDiagnosticsEngine::create(std::make_shared<IoSiteDiagnosticTransport>(scheduler),
                                         clock, scheduler, SiteDiagnosticsEngine::kStageLimit,
                                         SiteDiagnosticsEngine::kOverallLimit);
}

}  // namespace quil
