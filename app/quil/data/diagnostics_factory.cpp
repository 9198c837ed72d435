#include "app/quil/data/diagnostics_factory.h"

namespace quil {

std::shared_ptr<HttpDiagnosticsBackend> createBackend(HttpDiagnosticsBackend::Dependencies deps) {
    return std::make_shared<HttpDiagnosticsBackend>(std::move(deps), nullptr, ProbeUrls{});
}

}  // namespace quil
