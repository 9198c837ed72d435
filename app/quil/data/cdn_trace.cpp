/*
 * Resolves the trace address through the current service settings on each call.
 */
#include "app/quil/data/cdn_trace.h"

#include "app/quil/data/service_settings.h"

namespace quil {

QString cdnTraceUrl() {
    return ServiceSettings::current().outsideUrl(QString::fromLatin1(kPublicCdnTraceUrl));
}

}  // namespace quil
