#include "app/core/logging/log_printer.h"

namespace quil {

QString LogPrinter::timeOfDay(const LogRecord& record) {
    const QTime time = record.time.time();
    const int micros = record.micros % 1000;
    QString text = QStringLiteral("%1:%2:%3.%4")
                       .arg(time.hour(), 2, 10, QLatin1Char('0'))
                       .arg(time.minute(), 2, 10, QLatin1Char('0'))
                       .arg(time.second(), 2, 10, QLatin1Char('0'))
                       .arg(record.micros / 1000, 3, 10, QLatin1Char('0'));
    if (micros != 0) {
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    }
    return text;
}

}  // namespace quil
