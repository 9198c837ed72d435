// Fuzz target: any bytes as the file of either subscription cache must load as a snapshot, or
// fail with the store's plain format error or a SubscriptionException, never a crash, another
// error, or a stall on deep nesting.
#include "app/core/error/app_error.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/domain/subscription_exception.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void write(const QString& path, const QByteArray& bytes) {
    // A new file each time: truncating one in place makes some file systems flush it on close,
    // which would cost more than the load being fuzzed.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::abort();
    }
}

template <typename Load>
void load(Load load) {
    try {
        (void)load();
    } catch (const quil::SubscriptionException&) {
    } catch (const quil::FormatException&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir base;
    static quil::FileSubscriptionStore service(base.path());
    static quil::FileExternalSubscriptionStore external(base.path());
    static const bool folders = base.isValid() && QDir().mkpath(service.folder()) && QDir().mkpath(external.folder());
    if (!folders) {
        std::abort();
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    write(service.folder() + QStringLiteral("/subscription.json"), bytes);
    write(external.folder() + QStringLiteral("/external-subscription.json"), bytes);
    load([] { return service.loadNow(); });
    load([] { return external.load(); });
    return 0;
}
