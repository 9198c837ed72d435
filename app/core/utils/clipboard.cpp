/*
 * Reads and writes plain text on the desktop clipboard through Qt, with one helper that throws
 * when there is no graphical application to own it.
 */
#include "app/core/utils/clipboard.h"

#include "app/core/error/app_error.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quil {

namespace {

QClipboard& systemClipboard() {
    // The cast also gives null when no application object exists, so Qt is asked for the clipboard
    // only under a QGuiApplication.
    QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                                ? QGuiApplication::clipboard()
                                : nullptr;
    if (clipboard == nullptr) {
        throw StateError(QStringLiteral("no clipboard without a graphical application"));
    }
    return *clipboard;
}

}  // namespace

std::optional<QString> QtClipboard::text() {
    QString text = systemClipboard().text(QClipboard::Clipboard);
    // An empty text and a clipboard without text look the same here, and both give nullopt.
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

void QtClipboard::setText(const QString& text) {
    systemClipboard().setText(text, QClipboard::Clipboard);
}

}  // namespace quil
