/*
 * Keeps state, failure and picture consistent for the drivers that call in, and signals the view
 * only once the fields are updated.
 */
#include "app/core/camera/barcode_scanner.h"

namespace quil {

void BarcodeScanner::setState(State state) {
    if (state != State::failed) {
        m_failure.reset();
    }
    if (state == State::stopped || state == State::failed) {
        m_picture = QImage();
    }
    if (m_state == state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged();
}

void BarcodeScanner::fail(ScannerFailure failure) {
    m_failure = failure;
    m_picture = QImage();
    // A repeated failure still signals, as its reason may differ; setState would stay silent.
    if (m_state == State::failed) {
        Q_EMIT stateChanged();
        return;
    }
    m_state = State::failed;
    Q_EMIT stateChanged();
}

void BarcodeScanner::showPicture(QImage picture) {
    // A picture arriving after a stop or failure must not switch the scanner back to running.
    if (m_state != State::starting && m_state != State::running) {
        return;
    }
    m_picture = std::move(picture);
    setState(State::running);
    Q_EMIT pictureChanged();
}

void BarcodeScanner::capture(const QList<ScannedCode>& codes) {
    if (codes.isEmpty() || m_state != State::running) {
        return;
    }
    Q_EMIT captured(codes);
}

}  // namespace quil
