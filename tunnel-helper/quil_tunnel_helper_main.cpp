#include "tunnel-helper/quil_tunnel_helper_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "tunnel-helper/file_dns_store.h"
#include "tunnel-helper/helper_instance.h"
#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/quil_core_worker.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/shared/helper_paths.h"
#include "tunnel-helper/system_network_interfaces.h"
#include "tunnel-helper/tunnel_listener.h"
#include "tunnel-helper/tunnel_network_check.h"

namespace quil::helper {
namespace {

// The signals that stop the service. Blocked in every thread from the start (threads inherit
// the mask) and taken by the main thread alone; the worker starts with them unblocked.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

int QuilTunnelHelperMain::run(int argc, char** argv, std::string_view anchorPem,
                              const FileTrust& trust) {
    // Everything either role creates is private to root.
    ::umask(077);
    if (::geteuid() != 0) {
        std::cerr << "tunnel-helper: must be started as root\n";
        return kExitNotRoot;
    }
    // A client or worker that goes away mid-write is an error of that write, not the end of
    // the helper.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--core-worker") {
        runWorker(argv[2], anchorPem, trust);
    }
    if (argc != 1) {
        std::cerr << "usage: tunnel-helper [--core-worker SESSION_FOLDER]\n";
        return kExitUsage;
    }
    return runService(anchorPem, trust);
}

int QuilTunnelHelperMain::runService(std::string_view anchorPem, const FileTrust& trust) {
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
    auto instance = HelperInstance::claim(base);
    if (!instance) {
        switch (instance.error()) {
            case HelperInstance::Refusal::alreadyRunning:
                std::cerr << "tunnel-helper: another tunnel-helper is already serving\n";
                return kExitUnavailable;
            case HelperInstance::Refusal::insecureFolder:
                std::cerr << "tunnel-helper: " << base.string()
                          << " is not a folder of root's with mode 0700\n";
                return kExitConfiguration;
            case HelperInstance::Refusal::unavailable:
                break;
        }
        std::cerr << "tunnel-helper: cannot use " << base.string() << "\n";
        return kExitUnavailable;
    }
    // Only now, with the lock held, can nothing in the folder belong to a running helper.
    instance->sweepStaleSessions();
    // DNS entries are temporary: any left here belong to an earlier run of the helper.
    auto dnsStore = std::make_shared<FileDnsStore>(base / "dns");
    dnsStore->sweepStale();
    auto interfaces = std::make_shared<SystemNetworkInterfaces>();

    ListenerSettings settings{helper_paths::kSocketPath, identity, [=] {
                                  SessionEnvironment environment;
                                  environment.baseFolder = base;
                                  environment.workerExecutable = [] {
                                      return QuilHelperIdentity::executableUrl();
                                  };
                                  environment.interfaces = interfaces;
                                  environment.dnsStore = dnsStore;
                                  environment.activation = std::make_shared<TunnelNetworkCheck>(
                                      interfaces, RouteQuery());
                                  return environment;
                              }};
    settings.peerPolicy.trust = trust;
    auto listener = TunnelListener::create(std::move(settings));
    try {
        listener->resume();
    } catch (const std::exception& error) {
        std::cerr << "tunnel-helper: cannot listen on " << helper_paths::kSocketPath << ": "
                  << error.what() << "\n";
        return kExitUnavailable;
    }
    HelperLog::info(std::string("serving on ") + helper_paths::kSocketPath);

    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    HelperLog::info("stopping on signal " + std::to_string(signal));
    // As a shutdown does: the worker ends, the DNS entry and the session folder go, and so does
    // the socket.
    if (!listener->stop(kStopLimit)) {
        HelperLog::info("the client's session did not finish cleaning up; the next start sweeps it");
    }
    HelperLog::info("stopped");
    // Ended here, without running destructors of statics: a client check may still be blocked
    // in a file system that never answers, and threads still running must not see the
    // process's own objects torn down under them.
    ::_exit(0);
}

void QuilTunnelHelperMain::runWorker(std::string_view sessionFolder, std::string_view anchorPem,
                                     const FileTrust& trust) {
    CoreWorkerSettings settings;
    settings.helperFolder = helper_paths::kHelperFolder;
    settings.anchorPem = std::string(anchorPem);
    settings.trust = trust;
    QuilCoreWorker::run(std::filesystem::path(sessionFolder), settings);
}

}  // namespace quil::helper
