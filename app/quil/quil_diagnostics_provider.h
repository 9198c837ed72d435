#pragma once

#include "app/core/container/provider.h"
#include "app/quil/data/diagnostics_io.h"

#include <memory>

namespace quil {

// The folder of the app's one measurement journal with a folder, below the base folder.
QString measurementJournalFolder(const QString& baseDir);

// The installed "version+build", read from the app's information cell on every call.
HttpDiagnosticsBackend::VersionLookup installedVersion(CellRef ref);

// What a support client of this app works with: the service's clients and origin from the
// settings installed at start-up, the container's clock and scheduler, the installed native
// side's access channel (none on a host without one) and the installed version.
HttpDiagnosticsBackend::Dependencies diagnosticsDependencies(CellRef ref);

// The event service's own plain support client: no journal folder, no probes.
std::unique_ptr<HttpDiagnosticsBackend> makeEventUploadClient(CellRef ref);

// The support client the screens share, with the app's probe set and the measurement journal in
// "<base>/quil-private/diagnostics" (so its event reader is the event service's
// "quil-private/events"). Made on first read, once the app's folders have loaded, and kept for
// the run: nothing disposes it.
std::shared_ptr<HttpDiagnosticsBackend> makeQuilDiagnostics(CellRef ref);
inline const Provider<std::shared_ptr<HttpDiagnosticsBackend>> quilDiagnosticsProvider{"quilDiagnosticsProvider",
                                                                                     &makeQuilDiagnostics};

}  // namespace quil
