/*
 * Launches an address through a UrlLauncher and reduces the outcome to a bool. A refusal or an
 * exception is logged as a warning and becomes false; otherwise the launcher's own answer is
 * passed on.
 */
#include "app/core/utils/uri_utils.h"

#include "app/core/logging/logger.h"

namespace quil {

namespace {

const Logger& log() {
    return Logger::get(QStringLiteral("UriUtils"), LoggerGroup::infrastructure);
}

}  // namespace

QCoro::Task<bool> UriUtils::tryLaunch(QString address, UrlLauncher& launcher) {
    // Carries the exception out of the handler, so it can be logged with its trace after the catch
    // block has ended.
    ErrorPtr failure;
    try {
        log().debug(QStringLiteral("launching [") + address + QStringLiteral("]"));
        if (!launcher.canLaunch(address)) {
            log().warning(QStringLiteral("can't launch [") + address + QStringLiteral("]"));
            co_return false;
        }
        co_return co_await launcher.launch(address);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    log().warning(QStringLiteral("error launching [") + address + QStringLiteral("]"), failure,
                  failure ? failure->trace() : StackTrace{});
    co_return false;
}

QCoro::Task<bool> UriUtils::tryLaunch(QString address) {
    // One instance can serve all calls because DesktopUrlLauncher has no fields.
    static DesktopUrlLauncher launcher;
    co_return co_await tryLaunch(std::move(address), launcher);
}

}  // namespace quil
