#pragma once

#include "app/quil/domain/transport_quality.h"

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;

namespace quil {

// The measured quality of one transport as four rising bars coloured from red to green, with a
// small cross when the check got no answer (level 0). The desktop controls panel shows one beside
// each measured transport. A box of 16 × 12 whose accessible name says the quality in words; it
// repaints only when the level changes.
class TransportSignal final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{16, 12};

    explicit TransportSignal(int level, QWidget* parent = nullptr);
    // Only the measurement's level counts; its latency and counts are the controls panel's.
    explicit TransportSignal(const TransportQuality& quality, QWidget* parent = nullptr)
        : TransportSignal(quality.level(), parent) {}

    int level() const { return m_level; }
    // A new measurement's level (0 to 4; anything else is held to that range).
    void setLevel(int level);
    void setQuality(const TransportQuality& quality) { setLevel(quality.level()); }

    // The sentence assistive technologies read for `level`.
    static QString label(int level);
    // The colour of `level`'s bars, red for no answer or a low level up to green for an excellent one.
    static QColor color(int level);
    // Paints `level` into a box of `size` at the painter's origin.
    static void paint(QPainter& painter, QSizeF size, int level);

    QSize sizeHint() const override { return kSize; }
    QSize minimumSizeHint() const override { return kSize; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_level;
};

}  // namespace quil
