/*
 * Ties an error to the stage of the VPN operation it broke. An error that already names a stage
 * travels on as it is; any other becomes the cause of a new failure, which takes over its trace
 * frames.
 */
#include "app/core/models/vpn_operation_failure.h"

namespace quil {

QString vpnOperationStageName(VpnOperationStage stage) {
    switch (stage) {
        case VpnOperationStage::directories: return QStringLiteral("directories");
        case VpnOperationStage::preferences: return QStringLiteral("preferences");
        case VpnOperationStage::appInfo: return QStringLiteral("appInfo");
        case VpnOperationStage::profileInit: return QStringLiteral("profileInit");
        case VpnOperationStage::profileRead: return QStringLiteral("profileRead");
        case VpnOperationStage::profileWrite: return QStringLiteral("profileWrite");
        case VpnOperationStage::configPrepare: return QStringLiteral("configPrepare");
        case VpnOperationStage::coreStart: return QStringLiteral("coreStart");
        case VpnOperationStage::coreStop: return QStringLiteral("coreStop");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new stage lacks a name.
    return QStringLiteral("coreStart");
}

// The base gets an empty message because the text is built from the stage in `toString`.
VpnOperationFailure::VpnOperationFailure(VpnOperationStage stage, ErrorPtr cause,
                                         std::source_location where)
    : AppError(QString(), std::move(cause), where), m_stage(stage) {}

QString VpnOperationFailure::toString() const {
    return QStringLiteral("VPN operation failed (") + vpnOperationStageName(m_stage) +
           QStringLiteral(")");
}

void rethrowAsStage(VpnOperationStage stage, const ErrorPtr& error) {
    // A profileRead failure that crosses a coreStart wrapper therefore stays profileRead.
    if (error.as<VpnOperationFailure>()) {
        error.rethrow();
    }
    // The wrapper reports where the real error happened, not where it was wrapped.
    const StackTrace trace = error ? error->trace() : StackTrace::current();
    const auto& frames = trace.frames();
    // The first frame goes in through the constructor, so the loop starts at 1: for frames A, B, C
    // it adds only B and C. With no frames, this spot stands in.
    VpnOperationFailure failure(stage, error,
                                frames.empty() ? std::source_location::current() : frames.front());
    for (std::size_t i = 1; i < frames.size(); ++i) {
        failure.addFrame(frames[i]);
    }
    throw failure;
}

}  // namespace quil
