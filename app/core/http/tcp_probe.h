#pragma once

#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace quil {

// Whether a TCP connection to `address`:`port` (an IPv4 or IPv6 literal) opens within `limit`.
// The connection is closed at once. Any failure (refused, time-out, bad input) gives false.
QCoro::Task<bool> canConnect(QString address, int port, Duration limit, Scheduler& scheduler);

}  // namespace quil
