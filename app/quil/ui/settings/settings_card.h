/*
 * Gives the settings page two drawing helpers: a lookup that turns a glyph into a tinted icon from
 * an SVG resource, and a base widget that paints a rounded surface for its subclasses to lay their
 * content on.
 */
#pragma once

#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QWidget>

namespace quil {

// The settings page's icons beyond the console's set, as one-colour SVG resources.
enum class SettingsGlyph { router, send, openInNew, remove, link };

inline QIcon settingsIcon(SettingsGlyph glyph, const QColor& color, int size = 22) {
    // The file name can differ from the glyph: openInNew reads open_in_new.svg and remove reads
    // delete.svg.
    const char* name = "link";
    switch (glyph) {
        case SettingsGlyph::router: name = "router"; break;
        case SettingsGlyph::send: name = "send"; break;
        case SettingsGlyph::openInNew: name = "open_in_new"; break;
        case SettingsGlyph::remove: name = "delete"; break;
        case SettingsGlyph::link: name = "link"; break;
    }
    return black_box::icon(QStringLiteral(":/quil/ui/settings/icons/%1.svg").arg(QLatin1String(name)), color, size);
}

// One card of the settings list: the surface colour under rounded corners.
class SettingsCard : public QWidget {
public:
    static constexpr double kRadius = 18.0;

    explicit SettingsCard(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    // The corners outside the rounded shape are left unpainted, so the parent's background shows
    // there.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath surface;
        surface.addRoundedRect(QRectF(rect()), kRadius, kRadius);
        painter.fillPath(surface, QColor::fromRgba(colors::kSurface));
    }
};

}  // namespace quil
