#include "app/core/camera/barcode_scanner_provider.h"

#include "app/core/camera/qt_camera_scanner.h"

namespace quil {

BarcodeScannerFactory makeBarcodeScannerFactory(CellRef) {
    return []() -> std::unique_ptr<BarcodeScanner> { return std::make_unique<QtCameraScanner>(); };
}

}  // namespace quil
