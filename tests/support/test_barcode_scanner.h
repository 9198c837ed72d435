#pragma once

#include "app/core/camera/barcode_scanner.h"
#include "app/core/camera/qr_frame_decoder.h"

#include <QImage>

#include <optional>

namespace quil::test {

// A camera for tests: `start` ends as scripted (running, a failure of either kind, or still
// starting), and `show` feeds a picture the way the platform's scanner does: shown, then read for
// QR codes by the same decoder off the event loop, the codes reported as a capture.
class TestBarcodeScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    enum class Outcome { running, permissionDenied, unavailable, staysStarting };

    explicit TestBarcodeScanner(Outcome outcome = Outcome::running, QObject* parent = nullptr)
        : BarcodeScanner(parent), m_outcome(outcome) {}

    void start() override;
    void stop() override;

    // Shows `picture`; when the decoder takes it, waits until its codes are reported. Says
    // whether the decoder took it (false while another picture is being read).
    bool show(const QImage& picture);
    // Shows `picture` and hands it to the decoder without waiting.
    bool offer(const QImage& picture);
    // Waits for the picture being read to be reported.
    void settle();
    // The running camera fails (unplugged, taken by another program).
    void breakDown(ScannerFailure failure) { fail(failure); }

    int starts() const { return m_starts; }
    int stops() const { return m_stops; }

private:
    Outcome m_outcome;
    QrFrameDecoder m_decoder;
    int m_starts = 0;
    int m_stops = 0;
    bool m_connected = false;
};

}  // namespace quil::test
