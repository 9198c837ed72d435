#include "app/core/camera/barcode_scanner_provider.h"

#include "app/core/logging/logger.h"
#include "app/core/utils/module_entry.h"

#include <dlfcn.h>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("BarcodeScanner"), LoggerGroup::infrastructure);
    return instance;
}

using MakeScanner = BarcodeScanner* (*)();

// The camera's driver lives in a module beside this library, so that Qt Multimedia and what it
// brings load only in the runs that switch the camera on. Loaded once and kept.
MakeScanner cameraModule() {
    static const MakeScanner make = []() -> MakeScanner {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void*>(&makeBarcodeScannerFactory), &self) == 0 || self.dli_fname == nullptr) {
            logger().error(QStringLiteral("the camera module cannot be found: this library's folder is unknown"));
            return nullptr;
        }
        const auto path = std::filesystem::path(self.dli_fname).parent_path() / kCameraModuleName;
        return reinterpret_cast<MakeScanner>(
            moduleEntry(path, "quil_make_camera_scanner", logger(), QStringLiteral("the camera module")));
    }();
    return make;
}

// Stands in when the module could not be loaded: the view shows the camera as failed.
class UnavailableScanner final : public BarcodeScanner {
public:
    void start() override { fail(ScannerFailure::other); }
    void stop() override { setState(State::stopped); }
};

}  // namespace

std::unique_ptr<BarcodeScanner> makeCameraScanner() {
    if (const MakeScanner make = cameraModule()) {
        return std::unique_ptr<BarcodeScanner>(make());
    }
    return std::make_unique<UnavailableScanner>();
}

BarcodeScannerFactory makeBarcodeScannerFactory(CellRef) {
    return []() { return makeCameraScanner(); };
}

}  // namespace quil
