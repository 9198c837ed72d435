/*
 * Plays a camera whose `start` ends as the scripted outcome says. While it runs, `offer` passes a
 * picture to the decoder and shows it, and the decoder's signal brings the codes back as a
 * capture; `show` also waits for that result.
 */
#include "tests/support/test_barcode_scanner.h"

#include "tests/support/event_loop_wait.h"

#include <stdexcept>

namespace quil::test {

void TestBarcodeScanner::start() {
    // Connects on the first start only; connecting again after a stop would report each capture
    // twice.
    if (!m_connected) {
        m_connected = true;
        connect(&m_decoder, &QrFrameDecoder::decoded, this, [this](const QList<ScannedCode>& codes) { capture(codes); });
    }
    // A start while starting or running changes nothing and is not counted.
    if (state() == State::starting || state() == State::running) {
        return;
    }
    ++m_starts;
    setState(State::starting);
    switch (m_outcome) {
    case Outcome::running:
        showPicture(QImage(640, 480, QImage::Format_RGB32));
        break;
    case Outcome::permissionDenied:
        fail(ScannerFailure::permissionDenied);
        break;
    case Outcome::unavailable:
        fail(ScannerFailure::other);
        break;
    case Outcome::staysStarting:
        break;
    }
}

void TestBarcodeScanner::stop() {
    // Counts each call, even when already stopped.
    ++m_stops;
    setState(State::stopped);
}

bool TestBarcodeScanner::offer(const QImage& picture) {
    if (state() != State::running) {
        return false;
    }
    const bool taken = m_decoder.submit(picture);
    // The picture is shown even when the decoder refused it.
    showPicture(picture);
    return taken;
}

bool TestBarcodeScanner::show(const QImage& picture) {
    const bool taken = offer(picture);
    // A refused picture has no result to wait for.
    if (taken) {
        settle();
    }
    return taken;
}

void TestBarcodeScanner::settle() {
    // The decoder's thread makes the progress here; the loop only delivers its result.
    if (!spinUntil([this] { return !m_decoder.busy(); })) {
        throw std::runtime_error("the QR decoder did not finish");
    }
}

}  // namespace quil::test
