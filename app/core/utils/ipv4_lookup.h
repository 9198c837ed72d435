#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

namespace quil {

// The host's IPv4 addresses as numeric text, in the system resolver's order. The resolver
// blocks, so it runs on a thread of its own; a lookup that outlives its caller's limit finishes
// unobserved. Throws SocketException when the resolver fails.
QCoro::Task<QStringList> lookupIpv4Addresses(QString host);

}  // namespace quil
