/*
 * Turns each cell event into one text line with a static builder and hands it to a named logger at
 * debug level. The line travels as a callable, which leaves the formatting to the logger. No state
 * is kept between events.
 */
#include "app/core/container/container_observer.h"

#include "app/core/container/provider_base.h"
#include "app/core/logging/logger.h"

#include <functional>

namespace quil {

namespace {

const Logger& observerLogger() {
    return Logger::get(QStringLiteral("ContainerObserver"));
}

// The line is only built when a debug record would be kept.
void logDebug(const std::function<QString()>& line) {
    observerLogger().log(LogLevel::debug, line);
}

}  // namespace

QString ContainerObserver::addLine(const ProviderBase& provider, const QString& value) {
    return QStringLiteral("didAddProvider : ") + provider.name() + QStringLiteral(" : ") + value;
}

QString ContainerObserver::updateLine(const ProviderBase& provider, const QString& previous,
                                      const QString& next) {
    // A cell named "volume" going from 1 to 2 gives "didUpdateProvider : volume : 1 -> 2".
    return QStringLiteral("didUpdateProvider : ") + provider.name() + QStringLiteral(" : ") +
           previous + QStringLiteral(" -> ") + next;
}

QString ContainerObserver::disposeLine(const ProviderBase& provider) {
    return QStringLiteral("didDisposeProvider : ") + provider.name();
}

void ContainerObserver::didAddProvider(const ProviderBase& provider, const QString& value) {
    // The lambda borrows the arguments by reference, so it must run before this call returns; kept
    // for later, it would read dangling references.
    logDebug([&]() { return addLine(provider, value); });
}

void ContainerObserver::didUpdateProvider(const ProviderBase& provider, const QString& previous,
                                          const QString& next) {
    logDebug([&]() { return updateLine(provider, previous, next); });
}

void ContainerObserver::didDisposeProvider(const ProviderBase& provider) {
    logDebug([&]() { return disposeLine(provider); });
}

}  // namespace quil
