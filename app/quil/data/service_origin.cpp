#include "app/quil/data/service_origin.h"

#include <algorithm>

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

bool ServiceOrigin::isHost(QStringView candidate) const {
    // Every link of a subscription is held against the host, so plain ASCII, the usual case, is
    // compared without lowering copies of both.
    const auto ascii = [](QStringView text) {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    };
    if (ascii(candidate) && ascii(host)) {
        return candidate.compare(host, Qt::CaseInsensitive) == 0;
    }
    return candidate.toString().toLower() == host.toLower();
}

void ServiceOrigin::setCurrent(ServiceOrigin origin) {
    origin.host = origin.host.toLower();
    slot() = std::move(origin);
}

}  // namespace quil
