#pragma once

#include "app/core/error/app_error.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <array>
#include <functional>
#include <type_traits>

namespace quil {

// Where a VPN operation (connect, disconnect, profile preparation) failed. The names are the
// stages' text form wherever a stage is shown or recorded.
enum class VpnOperationStage {
    directories,
    preferences,
    appInfo,
    profileInit,
    profileRead,
    profileWrite,
    configPrepare,
    coreStart,
    coreStop,
};

inline constexpr std::array kAllVpnOperationStages = {
    VpnOperationStage::directories,  VpnOperationStage::preferences, VpnOperationStage::appInfo,
    VpnOperationStage::profileInit,  VpnOperationStage::profileRead, VpnOperationStage::profileWrite,
    VpnOperationStage::configPrepare, VpnOperationStage::coreStart,  VpnOperationStage::coreStop,
};

QString vpnOperationStageName(VpnOperationStage stage);

// The one error that names the stage at which a VPN operation failed and carries its cause.
// Equality is identity: two failures are the same only when they are one object.
class VpnOperationFailure : public AppError {
public:
    VpnOperationFailure(VpnOperationStage stage, ErrorPtr cause,
                        std::source_location where = std::source_location::current());

    std::string_view kindName() const override { return "VpnOperationFailure"; }
    // "VPN operation failed (<stage>)"; the cause is left out on purpose: it may hold details
    // that must not reach a user-facing text.
    QString toString() const override;
    ErrorPtr wrapped() const override { return cause(); }

    VpnOperationStage stage() const { return m_stage; }

private:
    VpnOperationStage m_stage;
};

// Raises `error` as a failure of `stage`: a VpnOperationFailure passes unchanged, so the innermost
// stage wins; anything else is wrapped and keeps the frames of the error it wraps.
[[noreturn]] void rethrowAsStage(VpnOperationStage stage, const ErrorPtr& error);

// Runs `work` inside a stage wrapper.
template <typename F>
auto runStage(VpnOperationStage stage, F&& work) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        rethrowAsStage(stage, ErrorPtr::current());
    }
}

// Awaits `task` inside a stage wrapper.
template <typename T>
QCoro::Task<T> runStageAsync(VpnOperationStage stage, QCoro::Task<T> task) {
    ErrorPtr failure;
    try {
        co_return co_await std::move(task);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    rethrowAsStage(stage, failure);
}

}  // namespace quil
