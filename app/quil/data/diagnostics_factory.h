#pragma once

#include "app/quil/data/diagnostics_io.h"

#include <memory>

namespace quil {

// A support client with the default probe set and a journal without a folder, for a screen that
// was handed none: its measurements live only as long as the process.
std::shared_ptr<HttpDiagnosticsBackend> createBackend(HttpDiagnosticsBackend::Dependencies deps);

}  // namespace quil
