#pragma once

#include "app/core/time/clock.h"

#include <QLabel>

namespace quil {

// A navigator's transient message ("snack bar"): a short text at the bottom of the current page,
// hidden again after its time. A newer message replaces the one shown and starts its own time.
class TransientMessage final : public QLabel {
    Q_OBJECT
public:
    // `scheduler` must outlive the message.
    TransientMessage(Scheduler& scheduler, QWidget* parent);

    void showText(const QString& text, Duration duration);
    // The text shown now; empty while hidden.
    QString shownText() const;
    // Lays the message out at the bottom of an area of `size`.
    void place(QSize size);

private:
    Scheduler& m_scheduler;
    Timer m_timer;
};

}  // namespace quil
