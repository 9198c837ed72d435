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

void ServiceOrigin::setCurrent(ServiceOrigin origin) {
    origin.host = origin.host.toLower();
    slot() = std::move(origin);
}

}  // namespace quil
