#pragma once

#include <QString>

namespace quil {

// The product's font families, loaded from their files into the application: "Manrope" (the
// faces of weights 400, 500, 600 and 700) and the emoji fallback "QuilEmoji", which names Noto
// Color Emoji so that flags in mode names draw. The files are Debian's fonts-manrope and
// fonts-noto-color-emoji.
class QuilFonts {
public:
    static constexpr auto kFamily = "Manrope";
    static constexpr auto kEmojiFamily = "QuilEmoji";
    static constexpr auto kManropeDirectory = "/usr/share/fonts/truetype/manrope";
    static constexpr auto kEmojiFile = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

    // Loads the system's files once per process. Throws StateError naming the file when a face
    // of Manrope is missing or unreadable: the app would draw in another font.
    static void ensureLoaded();
    // Loads the faces of `manropeDirectory` and the emoji font of `emojiFile`; a missing emoji
    // file is logged and costs only the flags.
    static void load(const QString& manropeDirectory, const QString& emojiFile);
};

}  // namespace quil
