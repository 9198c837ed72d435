/*
 * Answers the channel's method calls by reading and writing two whole-text files in one folder and
 * by working out a printable model name for the machine. The handler picks a file by method name
 * and passes it to a shared load or save, which turn file errors into platform exceptions with
 * fixed messages; the path and the cause go to the log alone. The model is looked up afresh on
 * each request, from the firmware's tables first.
 */
#include "host/access_store_handler.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/utils/validators.h"
#include "host/device_diagnostics_handler.h"
#include "host/system_files.h"

#include <QFile>

#include <cerrno>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("AccessStoreHandler"), LoggerGroup::infrastructure);
    return instance;
}

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Control characters removed, blanks trimmed, cut to the app's limit without splitting a pair.
QString cleanModel(const std::string& text) {
    QString model;
    // The walk is by UTF-16 unit. Halves of a surrogate pair have a category of their own, not
    // Other_Control, so characters outside the basic plane survive. A control character is dropped
    // without a blank in its place: "A\tB" becomes "AB".
    for (const QChar c : QString::fromUtf8(text)) {
        if (c.category() != QChar::Other_Control) {
            model += c;
        }
    }
    model = trimUnicode(model);
    if (model.size() > AccessStoreHandler::kMostModelLength) {
        qsizetype cut = AccessStoreHandler::kMostModelLength;
        // If unit 119 of a longer text opens a pair, the cut moves from 120 to 119, so no lone
        // half is kept.
        if (model[cut - 1].isHighSurrogate()) {
            --cut;
        }
        // The cut may fall just after a blank, hence the second trim.
        model = trimUnicode(model.left(cut));
    }
    return model;
}

// The maker and product from the firmware's tables, the maker left out when the product name
// already begins with it.
std::optional<std::string> dmiModel(const fs::path& root) {
    const fs::path dmi = root / "sys/class/dmi/id";
    const auto product = sysfs::firmwareText(dmi / "product_name");
    if (!product) {
        return std::nullopt;
    }
    // Without a maker the product stands alone. Maker "Acme" with product "ACME Book" gives "ACME
    // Book"; with product "Book" it gives "Acme Book".
    const auto vendor = sysfs::firmwareText(dmi / "sys_vendor");
    if (!vendor || QString::fromStdString(*product).startsWith(QString::fromStdString(*vendor), Qt::CaseInsensitive)) {
        return product;
    }
    return *vendor + " " + *product;
}

}  // namespace

AccessStoreHandler::AccessStoreHandler(fs::path storeFolder, fs::path systemRoot)
    : m_storeFolder(std::move(storeFolder)), m_systemRoot(std::move(systemRoot)) {}

QCoro::Task<Json> AccessStoreHandler::handle(MethodCall call) {
    const QString& method = call.method;
    if (method == QStringLiteral("load")) {
        co_return load(kRecordFile);
    }
    if (method == QStringLiteral("save")) {
        save(kRecordFile, call.arguments);
        co_return Json();
    }
    if (method == QStringLiteral("loadUpdatePolicy")) {
        co_return load(kUpdatePolicyFile);
    }
    if (method == QStringLiteral("saveUpdatePolicy")) {
        save(kUpdatePolicyFile, call.arguments);
        co_return Json();
    }
    if (method == QStringLiteral("device")) {
        co_return Json{{"model", model().toStdString()}};
    }
    throw MissingHandlerException(method);
}

QString AccessStoreHandler::model() const {
    // Both sources are read before the loop starts, and their order here is their precedence. One
    // that is present but empty once cleaned is passed over like an absent one.
    for (const auto& candidate : {dmiModel(m_systemRoot), sysfs::deviceTreeModel(m_systemRoot)}) {
        if (candidate) {
            if (QString model = cleanModel(*candidate); !model.isEmpty()) {
                return model;
            }
        }
    }
    return cleanModel("Linux " + DeviceDiagnosticsHandler::hostSystem()->machine());
}

Json AccessStoreHandler::load(const char* file) const {
    const fs::path path = m_storeFolder / file;
    QFile stored(pathText(path));
    if (!stored.open(QIODevice::ReadOnly)) {
        // Only a file that doesn't exist counts as nothing saved; one that exists but won't open
        // is an error, so the caller can't mistake it for a first run.
        if (!stored.exists()) {
            return nullptr;
        }
        logger().warning(QStringLiteral("cannot read %1: %2").arg(pathText(path), stored.errorString()));
        throw PlatformException(QStringLiteral("LOAD_FAILED"), QStringLiteral("The stored text cannot be read"));
    }
    const QByteArray bytes = stored.readAll();
    // readAll reports no failure through its result, so the error state is what tells a broken
    // read from a short or empty file. An empty file answers an empty text, not null.
    if (stored.error() != QFileDevice::NoError) {
        logger().warning(QStringLiteral("cannot read %1: %2").arg(pathText(path), stored.errorString()));
        throw PlatformException(QStringLiteral("LOAD_FAILED"), QStringLiteral("The stored text cannot be read"));
    }
    return bytes.toStdString();
}

void AccessStoreHandler::save(const char* file, const Json& text) const {
    // Null is refused too, so a save can't be used to clear a record.
    if (!text.is_string()) {
        throw PlatformException(QStringLiteral("INVALID_ARGS"), QStringLiteral("A text is expected"));
    }
    const fs::path path = m_storeFolder / file;
    try {
        AtomicFile::write(pathText(path), pathText(path) + QStringLiteral(".pending"),
                          QByteArray::fromStdString(text.get<std::string>()));
    } catch (const AppError& error) {
        logger().warning(QStringLiteral("cannot store %1: %2").arg(pathText(path), error.toString()));
        throw PlatformException(QStringLiteral("SAVE_FAILED"), QStringLiteral("The text cannot be stored"));
    }
}

}  // namespace quil::host
