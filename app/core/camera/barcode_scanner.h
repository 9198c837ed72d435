#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// One code found in a captured picture; a code whose content is not text has none.
struct ScannedCode {
    std::optional<QString> text;

    friend bool operator==(const ScannedCode&, const ScannedCode&) = default;
};

// Why the camera could not start.
enum class ScannerFailure {
    // The camera exists but this user may not use it.
    permissionDenied,
    // No camera, or the camera failed.
    other,
};

// The device's camera as a barcode scanner: started and stopped by its view, it offers the live
// picture and reports each capture as the list of codes found in it, in the order found. The
// state holder is here; implementations drive it through the protected calls. Owned by the view
// that shows it; used on the event loop's thread only.
class BarcodeScanner : public QObject {
    Q_OBJECT
public:
    enum class State {
        stopped,
        // Switched on; no picture yet. Views show a placeholder.
        starting,
        running,
        failed,
    };

    explicit BarcodeScanner(QObject* parent = nullptr) : QObject(parent) {}

    // Switches the camera on. Nothing happens while it is starting or running; a failed scanner
    // tries again.
    virtual void start() = 0;
    // Switches the camera off; the last picture is dropped.
    virtual void stop() = 0;

    State state() const { return m_state; }
    // Set in the failed state only.
    std::optional<ScannerFailure> failure() const { return m_failure; }
    // The latest picture, as the camera sees it (not mirrored, not cropped); null before the first.
    const QImage& picture() const { return m_picture; }

Q_SIGNALS:
    void stateChanged();
    void pictureChanged();
    // The codes found in one captured picture (never empty).
    void captured(const QList<quil::ScannedCode>& codes);

protected:
    void setState(State state);
    void fail(ScannerFailure failure);
    // A new live picture; the first one ends the starting state.
    void showPicture(QImage picture);
    void capture(const QList<ScannedCode>& codes);

private:
    State m_state = State::stopped;
    std::optional<ScannerFailure> m_failure;
    QImage m_picture;
};

// Makes the scanner a view owns: the platform's camera in the app, a scripted one in tests.
using BarcodeScannerFactory = std::function<std::unique_ptr<BarcodeScanner>()>;

}  // namespace quil
