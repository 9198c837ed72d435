#include "tunnel-helper/quil_tunnel_helper_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "tunnel-helper/file_dns_store.h"
#include "tunnel-helper/quil_core_worker.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/shared/helper_paths.h"
#include "tunnel-helper/system_network_interfaces.h"
#include "tunnel-helper/tunnel_listener.h"
#include "tunnel-helper/tunnel_network_check.h"

namespace quil::helper {

int QuilTunnelHelperMain::run(int argc, char** argv, std::string_view anchorPem) {
    // Everything either role creates is private to root.
    ::umask(077);
    if (::geteuid() != 0) {
        return kExitNotRoot;
    }
    // A client or worker that goes away mid-write is an error of that write, not the end of
    // the helper.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--core-worker") {
        runWorker(argv[2], anchorPem);
    }
    if (argc != 1) {
        return kExitUsage;
    }
    return runService(anchorPem);
}

int QuilTunnelHelperMain::runService(std::string_view anchorPem) {
    std::shared_ptr<const QuilHelperIdentity> identity;
    try {
        identity = std::make_shared<QuilHelperIdentity>(std::string(anchorPem),
                                                        QuilHelperIdentity::executableUrl());
        identity->requirement(QuilHelperIdentity::kClientIdentifier);
    } catch (const std::exception&) {
        std::cerr << "tunnel-helper: own code signature is not usable\n";
        return kExitConfiguration;
    }

    const std::filesystem::path base = helper_paths::kHelperFolder;
    // DNS entries are temporary: any left here belong to an earlier run of the helper.
    auto dnsStore = std::make_shared<FileDnsStore>(base / "dns");
    dnsStore->sweepStale();
    auto interfaces = std::make_shared<SystemNetworkInterfaces>();

    auto listener = TunnelListener::create({helper_paths::kSocketPath, identity, [=] {
                                                SessionEnvironment environment;
                                                environment.baseFolder = base;
                                                environment.workerExecutable = [] {
                                                    return QuilHelperIdentity::executableUrl();
                                                };
                                                environment.interfaces = interfaces;
                                                environment.dnsStore = dnsStore;
                                                environment.activation =
                                                    std::make_shared<TunnelNetworkCheck>(
                                                        interfaces, RouteQuery());
                                                return environment;
                                            }});
    try {
        listener->resume();
    } catch (const std::exception& error) {
        std::cerr << "tunnel-helper: cannot listen on " << helper_paths::kSocketPath << ": "
                  << error.what() << "\n";
        return kExitUnavailable;
    }
    for (;;) {
        ::pause();
    }
}

void QuilTunnelHelperMain::runWorker(std::string_view sessionFolder, std::string_view anchorPem) {
    CoreWorkerSettings settings;
    settings.helperFolder = helper_paths::kHelperFolder;
    settings.anchorPem = std::string(anchorPem);
    QuilCoreWorker::run(std::filesystem::path(sessionFolder), settings);
}

}  // namespace quil::helper
