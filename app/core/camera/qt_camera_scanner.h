#pragma once

#include "app/core/camera/barcode_scanner.h"

#include <memory>

namespace quil {

// The Linux camera as a QR scanner: the default video input through Qt Multimedia (GStreamer and
// V4L2 below it) into a video sink; each picture is shown and, when the decoder is free, read for
// QR codes off the event loop. There is no permission prompt to show: a camera node this user may
// not open is reported as denied permission, no camera or any camera error as another failure.
// It does not pick among several cameras, mirror the picture, focus or light anything.
class QtCameraScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    explicit QtCameraScanner(QObject* parent = nullptr);
    ~QtCameraScanner() override;

    void start() override;
    void stop() override;

private:
    // Qt Multimedia's objects, kept out of this header so that only the camera's own file builds
    // against Qt Multimedia.
    struct Capture;

    void failFromNodes();

    std::unique_ptr<Capture> m_capture;
};

}  // namespace quil
