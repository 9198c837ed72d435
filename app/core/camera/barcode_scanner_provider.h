#pragma once

#include "app/core/camera/barcode_scanner.h"
#include "app/core/container/provider.h"

namespace quil {

BarcodeScannerFactory makeBarcodeScannerFactory(CellRef ref);

// How views make their camera: the Linux camera in the app; tests override it with a scripted one.
inline const Provider<BarcodeScannerFactory> barcodeScannerFactoryProvider{"barcodeScannerFactoryProvider",
                                                                          &makeBarcodeScannerFactory};

}  // namespace quil
