/*
 * Frames run from the camera through the capture session into the sink, whose handler offers each
 * to the decoder and shows it; the codes come back later and go out through capture. Every start
 * builds a new camera, and both a stop and a camera error detach it from the session before it
 * goes. When no camera is listed or one fails, the device nodes are probed to choose the reason
 * reported.
 */
#include "app/core/camera/qt_camera_scanner.h"

#include "app/core/camera/qr_frame_decoder.h"
#include "app/core/camera/video_device_nodes.h"
#include "app/core/logging/logger.h"

#include <QtMultimedia/QCamera>
#include <QtMultimedia/QMediaCaptureSession>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>

namespace quil {
namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("QtCameraScanner"), LoggerGroup::infrastructure);
    return instance;
}

}  // namespace

// Members are destroyed in reverse order: the decoder first, which waits for its running picture,
// then the camera, the sink and the session.
struct QtCameraScanner::Capture {
    QMediaCaptureSession session;
    QVideoSink sink;
    std::unique_ptr<QCamera> camera;
    QrFrameDecoder decoder;
};

QtCameraScanner::QtCameraScanner(QObject* parent) : BarcodeScanner(parent), m_capture(std::make_unique<Capture>()) {
    m_capture->session.setVideoSink(&m_capture->sink);
    connect(&m_capture->sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        // A frame delivered after a stop or a camera error finds no camera here and is ignored.
        if (!m_capture->camera || !frame.isValid()) {
            return;
        }
        QImage picture = frame.toImage();
        if (picture.isNull()) {
            return;
        }
        // Submitted before the move below empties the image; a busy decoder refuses it, and the
        // picture is then shown without being read.
        m_capture->decoder.submit(picture);
        showPicture(std::move(picture));
    });
    // Codes that arrive while the scanner is not running are dropped by capture.
    connect(&m_capture->decoder, &QrFrameDecoder::decoded, this,
            [this](const QList<ScannedCode>& codes) { capture(codes); });
}

QtCameraScanner::~QtCameraScanner() {
    stop();
}

void QtCameraScanner::start() {
    if (state() == State::starting || state() == State::running) {
        return;
    }
    setState(State::starting);
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        // GStreamer lists no camera it cannot open, so a refused node looks like no camera here.
        failFromNodes();
        return;
    }
    m_capture->camera = std::make_unique<QCamera>(device);
    connect(m_capture->camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
        logger().warning(QStringLiteral("camera failed: %1").arg(text));
        m_capture->session.setCamera(nullptr);
        // The camera is the sender of this signal: it goes once the signal is done.
        m_capture->camera.release()->deleteLater();
        failFromNodes();
    });
    m_capture->session.setCamera(m_capture->camera.get());
    logger().info(QStringLiteral("starting the camera \"%1\"").arg(device.description()));
    m_capture->camera->start();
}

void QtCameraScanner::stop() {
    if (m_capture->camera) {
        m_capture->camera->stop();
        m_capture->session.setCamera(nullptr);
        m_capture->camera.reset();
    }
    setState(State::stopped);
}

void QtCameraScanner::failFromNodes() {
    const VideoNodeAccess access = videoNodeAccess();
    if (access == VideoNodeAccess::denied) {
        logger().info(QStringLiteral("the camera exists but this user may not open it"));
    }
    // A node that opens rules out a permission problem, so openable is reported as other, just
    // like none.
    fail(access == VideoNodeAccess::denied ? ScannerFailure::permissionDenied : ScannerFailure::other);
}

}  // namespace quil

// The module's one entry: the app's library finds it by name when a view first needs a camera.
extern "C" Q_DECL_EXPORT quil::BarcodeScanner* quil_make_camera_scanner() {
    return new quil::QtCameraScanner();
}
