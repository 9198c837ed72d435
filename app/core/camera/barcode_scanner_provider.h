#pragma once

#include "app/core/camera/barcode_scanner.h"
#include "app/core/container/provider.h"

namespace quil {

// The module holding the Linux camera's driver, beside the app's library.
inline constexpr const char* kCameraModuleName = "libquil-camera.so";

// The Linux camera, from its module; a scanner that always fails when the module can't be loaded.
std::unique_ptr<BarcodeScanner> makeCameraScanner();
BarcodeScannerFactory makeBarcodeScannerFactory(CellRef ref);

// How views make their camera: the Linux camera in the app; tests override it with a scripted one.
inline const Provider<BarcodeScannerFactory> barcodeScannerFactoryProvider{"barcodeScannerFactoryProvider",
                                                                          &makeBarcodeScannerFactory};

}  // namespace quil
