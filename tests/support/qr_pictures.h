#pragma once

#include <QImage>
#include <QString>

#include <vector>

namespace quil::test {

// Camera-like pictures with QR codes in them, drawn with libqrencode.

// The QR code of `text`: black modules of `module` pixels on white, with a four-module quiet zone.
QImage qrCode(const QString& text, int module = 6);

// A `width`×`height` grey picture with a little texture and the codes of `texts` side by side,
// each `module` pixels a module; no code for an empty list.
QImage cameraPicture(const std::vector<QString>& texts, int width = 1280, int height = 720, int module = 6);

}  // namespace quil::test
