#include "app/quil/ui/home/instruments/particle_orbit.h"

#include "app/quil/ui/theme/quil_colors.h"

#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace quil {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kPeriod = 10 * kPi;

struct Angle {
    double cos1, sin1, cos2, sin2, cos3, sin3, cos5, sin5;
};

struct Layer {
    double t, cos2, sin2, cos3, sin3, cos4, sin4;
};

struct Tables {
    std::array<Angle, ParticleOrbit::kDotsPerRing> angles;
    std::array<Layer, ParticleOrbit::kRings> layers;
};

const Tables& tables() {
    static const Tables made = [] {
        Tables t{};
        for (int j = 0; j < ParticleOrbit::kDotsPerRing; ++j) {
            const double a = 2 * kPi * j / ParticleOrbit::kDotsPerRing;
            t.angles[static_cast<std::size_t>(j)] = {std::cos(a),     std::sin(a),     std::cos(2 * a), std::sin(2 * a),
                                                     std::cos(3 * a), std::sin(3 * a), std::cos(5 * a), std::sin(5 * a)};
        }
        for (int i = 0; i < ParticleOrbit::kRings; ++i) {
            const double v = static_cast<double>(i) / (ParticleOrbit::kRings - 1);
            t.layers[static_cast<std::size_t>(i)] = {v,               std::cos(2 * v), std::sin(2 * v), std::cos(3 * v),
                                                     std::sin(3 * v), std::cos(4 * v), std::sin(4 * v)};
        }
        return t;
    }();
    return made;
}

// The phase within one period, from 0 up to (not including) 10π.
double wrapped(double phase) {
    const double within = std::fmod(phase, kPeriod);
    return within < 0 ? within + kPeriod : within;
}


// The dots of each ring as anti-aliased discs in device pixels, one per quarter-pixel offset
// along each axis, made for one colour and size and kept while they stay the same.
class DotSprites {
public:
    static constexpr int kSteps = 4;

    DotSprites(QColor color, double deviceScale, double dpr) : m_color(color), m_scale(deviceScale), m_dpr(dpr) {
        m_margin = static_cast<int>(std::ceil(0.8 * deviceScale)) + 1;
        const int side = 2 * m_margin + 2;
        m_images.reserve(ParticleOrbit::kRings * kSteps * kSteps);
        for (int i = 0; i < ParticleOrbit::kRings; ++i) {
            const double radius = (0.48 + 0.32 * i / (ParticleOrbit::kRings - 1.0)) * deviceScale;
            for (int sy = 0; sy < kSteps; ++sy) {
                for (int sx = 0; sx < kSteps; ++sx) {
                    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
                    image.fill(Qt::transparent);
                    QPainter painter(&image);
                    painter.setRenderHint(QPainter::Antialiasing);
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(color);
                    painter.drawEllipse(QPointF(m_margin + static_cast<double>(sx) / kSteps,
                                                m_margin + static_cast<double>(sy) / kSteps),
                                        radius, radius);
                    painter.end();
                    image.setDevicePixelRatio(dpr);
                    m_images.push_back(std::move(image));
                }
            }
        }
    }

    bool fits(const QColor& color, double deviceScale, double dpr) const {
        return color == m_color && deviceScale == m_scale && dpr == m_dpr;
    }

    // Stamps ring `ring`'s disc centred on `device` (device pixels). `fromDevice` takes device
    // pixels back to the painter's coordinates with its world transform reset: a widget painted
    // into its window's backing store keeps its own offset in the window there, which the
    // device pixels already hold.
    void stamp(QPainter& painter, int ring, QPointF device, const QTransform& fromDevice) const {
        const Placed placed = place(ring, device);
        painter.drawImage(fromDevice.map(QPointF(placed.left, placed.top)), placed.image);
    }

    // The same stamp at `opacity`, blended straight into the pixels of `target` (premultiplied
    // ARGB32, nothing clipping it): QPainter's set-up per call costs many times a disc's few pixels.
    void stamp(QImage& target, int ring, QPointF device, double opacity) const {
        const Placed placed = place(ring, device);
        const QImage& image = placed.image;
        const auto alpha = static_cast<uint>(std::clamp(std::lround(opacity * 255), 0L, 255L));
        const int x0 = placed.left;
        const int y0 = placed.top;
        uchar* const bits = target.bits();
        const qsizetype stride = target.bytesPerLine();
        const int fromRow = std::max(0, -y0);
        const int toRow = std::min(image.height(), target.height() - y0);
        const int fromColumn = std::max(0, -x0);
        const int toColumn = std::min(image.width(), target.width() - x0);
        for (int row = fromRow; row < toRow; ++row) {
            const auto* source = reinterpret_cast<const QRgb*>(image.constScanLine(row));
            auto* destination = reinterpret_cast<QRgb*>(bits + (y0 + row) * stride) + x0;
            for (int column = fromColumn; column < toColumn; ++column) {
                if (source[column] == 0) {
                    continue;
                }
                // Source over, as the raster engine blends a premultiplied image at an opacity.
                const QRgb over = multiplied(source[column], alpha);
                destination[column] = over + multiplied(destination[column], 255 - qAlpha(over));
            }
        }
    }

private:
    // A disc's stamp for a centre in device pixels, rounded to a quarter of a pixel, and where
    // its top left goes.
    struct Placed {
        const QImage& image;
        int left;
        int top;
    };
    Placed place(int ring, QPointF device) const {
        const double x = std::floor(device.x() * kSteps + 0.5) / kSteps;
        const double y = std::floor(device.y() * kSteps + 0.5) / kSteps;
        const double left = std::floor(x);
        const double top = std::floor(y);
        const auto sx = static_cast<std::size_t>((x - left) * kSteps);
        const auto sy = static_cast<std::size_t>((y - top) * kSteps);
        return {m_images[static_cast<std::size_t>(ring) * kSteps * kSteps + sy * kSteps + sx],
                static_cast<int>(left) - m_margin, static_cast<int>(top) - m_margin};
    }

    // Each channel of a premultiplied pixel times `a`/255, rounded.
    static QRgb multiplied(QRgb pixel, uint a) {
        uint redBlue = (pixel & 0xff00ffU) * a;
        redBlue = ((redBlue + ((redBlue >> 8) & 0xff00ffU) + 0x800080U) >> 8) & 0xff00ffU;
        uint alphaGreen = ((pixel >> 8) & 0xff00ffU) * a;
        alphaGreen = (alphaGreen + ((alphaGreen >> 8) & 0xff00ffU) + 0x800080U) & 0xff00ff00U;
        return alphaGreen | redBlue;
    }

    QColor m_color;
    double m_scale;
    double m_dpr;
    int m_margin = 1;
    std::vector<QImage> m_images;
};

// The discs last used, made anew when the colour or the size changes. Painting happens on the
// event loop's thread only.
const DotSprites& dotSprites(const QColor& color, double deviceScale, double dpr) {
    static std::optional<DotSprites> kept;
    if (!kept || !kept->fits(color, deviceScale, dpr)) {
        kept.emplace(color, deviceScale, dpr);
    }
    return *kept;
}

}  // namespace

QRegion ParticleOrbit::clearCentre(QSizeF size) {
    // The innermost ring's ripples come in to 0.652 of the radius, 0.306 of the width; less a
    // disc's radius, its anti-aliased rim and its placement to a quarter of a pixel.
    const double w = std::max(0.0, size.width());
    const double radius = 0.306 * w - (0.8 * w / 350.0 + 1.5);
    if (radius < 2) {
        return {};
    }
    const QPointF centre(w / 2, size.height() / 2);
    // Nested crosses whose corners lie on the circle: seven cover most of the disc.
    constexpr int kSteps = 8;
    QRegion clear;
    for (int k = 1; k < kSteps; ++k) {
        const double high = radius * k / kSteps;
        const double wide = std::sqrt(radius * radius - high * high);
        const int left = static_cast<int>(std::ceil(centre.x() - wide));
        const int right = static_cast<int>(std::floor(centre.x() + wide));
        const int top = static_cast<int>(std::ceil(centre.y() - high));
        const int bottom = static_cast<int>(std::floor(centre.y() + high));
        if (right > left && bottom > top) {
            clear += QRect(left, top, right - left, bottom - top);
        }
    }
    return clear;
}

QColor ParticleOrbit::particleColor() const {
    return m_inputs.connected ? m_inputs.color : QColor::fromRgba(kIdleColor);
}

bool ParticleOrbit::shouldRepaint(const ParticleOrbit& old) const {
    return !(m_inputs.phase == old.m_inputs.phase) || m_inputs.connected != old.m_inputs.connected ||
           m_inputs.color != old.m_inputs.color;
}

void ParticleOrbit::paint(QPainter& painter, QSizeF size) const {
    paintHalo(painter, size);
    paintDots(painter, size);
}

void ParticleOrbit::paintHalo(QPainter& painter, QSizeF size) const {
    const double w = size.width();
    if (w <= 0) {
        return;
    }
    const QPointF centre(w / 2, size.height() / 2);
    const double radius = 0.47 * w;
    const QColor color = particleColor();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QRadialGradient halo(centre, radius);
    halo.setColorAt(0.0, QColor(0, 0, 0, 0));
    halo.setColorAt(0.8, colors::withOpacity(color, m_inputs.connected ? 0.06 : 0.025));
    halo.setColorAt(1.0, QColor(0, 0, 0, 0));
    painter.setBrush(halo);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

void ParticleOrbit::paintDots(QPainter& painter, QSizeF size) const {
    const double w = size.width();
    // A phase that is not a number places no dot.
    if (w <= 0 || !std::isfinite(m_inputs.phase)) {
        return;
    }
    const QPointF centre(w / 2, size.height() / 2);
    const double radius = 0.47 * w;
    const QColor color = particleColor();
    const bool connected = m_inputs.connected;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double phi = wrapped(m_inputs.phase);
    const double psi = 0.6 * phi;
    const double cosPhi = std::cos(phi);
    const double sinPhi = std::sin(phi);
    const double cosPsi = std::cos(psi);
    const double sinPsi = std::sin(psi);
    const double scale = w / 350.0;
    const double baseAlpha = connected ? 0.32 : 0.24;
    const double alphaRange = connected ? 0.6 : 0.5;

    // Under a plain offset and size (a widget, an image) the dots are stamped from ready-made
    // discs placed to a quarter of a device pixel; any other transform draws each disc.
    const QTransform device = painter.deviceTransform();
    const bool stamped = device.type() <= QTransform::TxScale && device.m11() == device.m22() && device.m11() > 0;
    const DotSprites* sprites = stamped ? &dotSprites(color, scale * device.m11(), painter.device()->devicePixelRatio())
                                        : nullptr;
    // An image painted whole (a layer's kept frame) takes the discs straight into its pixels.
    QImage* pixels = nullptr;
    if (stamped && painter.device()->devType() == QInternal::Image && !painter.hasClipping() &&
        painter.compositionMode() == QPainter::CompositionMode_SourceOver) {
        auto* image = static_cast<QImage*>(painter.device());
        if (image->format() == QImage::Format_ARGB32_Premultiplied && image->isDetached()) {
            pixels = image;
        }
    }
    QTransform fromDevice;
    if (stamped) {
        painter.setWorldTransform(QTransform());
        fromDevice = painter.deviceTransform().inverted();
    } else {
        painter.setBrush(color);
    }

    for (int i = 0; i < kRings; ++i) {
        const Layer& layer = tables().layers[static_cast<std::size_t>(i)];
        const double base = 0.68 + 0.26 * layer.t;
        const double amplitude = layer.t + 0.4;
        const double dotRadius = (0.48 + 0.32 * layer.t) * scale;
        // The ring's offsets, each the sine and cosine of one sum: 2t − φ, 3t + φ and 4t − ψ.
        const double cosB2 = layer.cos2 * cosPhi + layer.sin2 * sinPhi;
        const double sinB2 = layer.sin2 * cosPhi - layer.cos2 * sinPhi;
        const double cosB3 = layer.cos3 * cosPhi - layer.sin3 * sinPhi;
        const double sinB3 = layer.sin3 * cosPhi + layer.cos3 * sinPhi;
        const double cosB5 = layer.cos4 * cosPsi + layer.sin4 * sinPsi;
        const double sinB5 = layer.sin4 * cosPsi - layer.cos4 * sinPsi;
        for (const Angle& a : tables().angles) {
            // sin(2α + 2t − φ), sin(3α + 3t + φ) and cos(5α + 4t − ψ).
            const double bright = a.sin2 * cosB2 + a.cos2 * sinB2;
            const double ripple3 = a.sin3 * cosB3 + a.cos3 * sinB3;
            const double ripple5 = a.cos5 * cosB5 - a.sin5 * sinB5;
            const double brightness = std::clamp(0.55 + 0.45 * bright, 0.0, 1.0);
            const double distance = (base + amplitude * (0.045 * ripple3 + 0.025 * ripple5)) * radius;
            const QPointF at(centre.x() + distance * a.cos1, centre.y() + distance * a.sin1);
            const double opacity = baseAlpha + alphaRange * brightness;
            if (pixels != nullptr) {
                sprites->stamp(*pixels, i, device.map(at), opacity);
                continue;
            }
            painter.setOpacity(opacity);
            if (sprites) {
                sprites->stamp(painter, i, device.map(at), fromDevice);
            } else {
                painter.drawEllipse(at, dotRadius, dotRadius);
            }
        }
    }
    painter.restore();
}

}  // namespace quil
