#include "app/core/camera/barcode_scanner_provider.h"

#include "app/core/logging/logger.h"

#include <QFile>
#include <QFileInfo>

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
        const QString path = QFileInfo(QString::fromLocal8Bit(self.dli_fname)).absolutePath() +
                             QLatin1String("/") + QLatin1String(kCameraModuleName);
        void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            logger().error(QStringLiteral("the camera module did not load: %1").arg(QString::fromLocal8Bit(::dlerror())));
            return nullptr;
        }
        auto* entry = reinterpret_cast<MakeScanner>(::dlsym(module, "quil_make_camera_scanner"));
        if (entry == nullptr) {
            logger().error(QStringLiteral("the camera module has no entry"));
        }
        return entry;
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
