#pragma once

#include "app/core/camera/barcode_scanner.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QThreadPool>

namespace quil {

// Finds the QR codes in camera pictures with zxing-cpp, away from the event loop: one picture at
// a time on a thread of its own, pictures offered meanwhile dropped (the camera keeps sending
// newer ones), the codes posted back to the event loop. Owned by a scanner; its destruction waits
// for the picture being decoded.
class QrFrameDecoder final : public QObject {
    Q_OBJECT
public:
    explicit QrFrameDecoder(QObject* parent = nullptr);
    ~QrFrameDecoder() override;

    // The QR codes in `picture`, in the order zxing finds them; runs in the caller's thread.
    static QList<ScannedCode> decode(const QImage& picture);

    // Starts decoding `picture` unless another one is being decoded; says whether it started.
    bool submit(QImage picture);
    bool busy() const { return m_busy; }

Q_SIGNALS:
    // The codes of one submitted picture, possibly none; on the event loop.
    void decoded(const QList<quil::ScannedCode>& codes);

private:
    QThreadPool m_pool;
    // Set from a submit until its codes are handed over on the event loop.
    bool m_busy = false;
};

}  // namespace quil
