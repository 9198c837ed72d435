#include "app/core/container/container_observer.h"

#include "app/core/container/provider_base.h"

#include <QDebug>

namespace quil {

QString ContainerObserver::addLine(const ProviderBase& provider, const QString& value) {
    return QStringLiteral("didAddProvider : ") + provider.name() + QStringLiteral(" : ") + value;
}

QString ContainerObserver::updateLine(const ProviderBase& provider, const QString& previous,
                                      const QString& next) {
    return QStringLiteral("didUpdateProvider : ") + provider.name() + QStringLiteral(" : ") +
           previous + QStringLiteral(" -> ") + next;
}

QString ContainerObserver::disposeLine(const ProviderBase& provider) {
    return QStringLiteral("didDisposeProvider : ") + provider.name();
}

void ContainerObserver::didAddProvider(const ProviderBase& provider, const QString& value) {
    qDebug().noquote() << addLine(provider, value);
}

void ContainerObserver::didUpdateProvider(const ProviderBase& provider, const QString& previous,
                                          const QString& next) {
    qDebug().noquote() << updateLine(provider, previous, next);
}

void ContainerObserver::didDisposeProvider(const ProviderBase& provider) {
    qDebug().noquote() << disposeLine(provider);
}

}  // namespace quil
