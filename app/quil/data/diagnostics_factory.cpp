/*
 * Passes a null journal, which the constructor replaces with a default one, and takes the probes
 * from the current settings.
 */
#include "app/quil/data/diagnostics_factory.h"

#include "app/quil/data/service_settings.h"

namespace quil {

std::shared_ptr<HttpDiagnosticsBackend> createBackend(HttpDiagnosticsBackend::Dependencies deps) {
    return std::make_shared<HttpDiagnosticsBackend>(std::move(deps), nullptr,
                                                    openAiProbes(ServiceSettings::current()));
}

}  // namespace quil
