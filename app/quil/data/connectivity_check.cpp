#include "app/quil/data/connectivity_check.h"

namespace quil {

QString connectivityCheckUrl() {
    return QString::fromLatin1(kPublicConnectivityCheckUrl);
}

}  // namespace quil
