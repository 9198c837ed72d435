/*
 * Registers the text and emoji fonts with Qt's font database, which needs the application object
 * to exist. The text faces are all or nothing, while a missing emoji font only logs a warning.
 * ensureLoaded guards load with a process-wide flag; calling load directly bypasses it.
 */
#include "app/quil/ui/theme/quil_fonts.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>

#include <vector>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("QuilFonts"));
}

constexpr const char* kManropeFaces[] = {"Manrope-Regular.ttf", "Manrope-Medium.ttf", "Manrope-SemiBold.ttf",
                                         "Manrope-Bold.ttf"};

bool g_loaded = false;

}  // namespace

void QuilFonts::ensureLoaded() {
    if (g_loaded) {
        return;
    }
    load(QString::fromLatin1(kManropeDirectory), QString::fromLatin1(kEmojiFile));
    // Set only after load returns, so a call that threw leaves the flag false and the next call
    // tries again.
    g_loaded = true;
}

void QuilFonts::load(const QString& manropeDirectory, const QString& emojiFile) {
    const QDir directory(manropeDirectory);
    std::vector<int> loaded;
    for (const char* face : kManropeFaces) {
        const QString path = directory.filePath(QString::fromLatin1(face));
        const int id = QFontDatabase::addApplicationFont(path);
        if (id >= 0) {
            loaded.push_back(id);
        }
        // A file that registers under another family is already in `loaded`, so the cleanup
        // removes it too.
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(kFamily))) {
            // Nothing of a refused set stays registered.
            for (const int registered : loaded) {
                QFontDatabase::removeApplicationFont(registered);
            }
            throw StateError(QStringLiteral("The font file %1 is missing or is not Manrope").arg(path));
        }
    }
    const int emoji = QFontDatabase::addApplicationFont(emojiFile);
    if (emoji < 0) {
        logger().warning(QStringLiteral("no emoji font at %1: flags will not draw").arg(emojiFile));
    } else {
        const QStringList families = QFontDatabase::applicationFontFamilies(emoji);
        if (!families.isEmpty()) {
            // Text styles name the alias kEmojiFamily; the substitution leads Qt from it to the
            // family name found in the file.
            QFont::insertSubstitution(QString::fromLatin1(kEmojiFamily), families.constFirst());
        }
    }
}

}  // namespace quil
