#include "app/quil/data/service_origin.h"

namespace quil {

namespace {
ServiceOrigin& slot() {
    static ServiceOrigin origin;
    return origin;
}
}  // namespace

const ServiceOrigin& ServiceOrigin::current() {
    return slot();
}

QString ServiceOrigin::httpsOrigin() const {
    QString origin = QStringLiteral("https://") + host;
    if (port != 443) {
        origin += QLatin1Char(':') + QString::number(port);
    }
    return origin;
}

void ServiceOrigin::setCurrent(ServiceOrigin origin) {
    origin.host = origin.host.toLower();
    slot() = std::move(origin);
}

}  // namespace quil
