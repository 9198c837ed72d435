#pragma once

#include "app/core/view/text_style.h"
#include "app/quil/domain/black_box.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <memory>

class QPushButton;

namespace quil {

class UrlLauncher;

// The display pieces both console pages share: a report's kind with its label, icon and tag, the
// metadata line and the reporter block, and the console's icons. Every text that comes from a
// report is shown as plain text, never as markup.
namespace black_box {

// The colours with a meaning on the console pages.
inline constexpr QRgb kAccent = colors::kAccent;                     // errors, kind icons, progress
inline constexpr QRgb kMuted = colors::kSecondaryText;               // explanations, counts, metadata
inline constexpr QRgb kErrorTint = (0x66u << 24) | (colors::kDeepRed & 0xFFFFFFu);  // deep red at 40 %
inline constexpr QRgb kTag = colors::kPageBackground;                // the tag of all other reports
inline constexpr QRgb kReporterNote = 0xFFD8BE88;                    // an operator's note on the reporter

// A word-wrapped label of plain text in `style`'s font and `color`.
QLabel* plainLabel(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent);
// `style` at another weight (400 regular … 700 bold).
TextStyle weighted(TextStyle style, int weight);

enum class Glyph {
    lock,
    lockOpen,
    password,
    refresh,
    bellRinging,
    bellOff,
    inbox,
    speechBubble,
    bug,
    serverRack,
    document,
    chevronRight,
    search,
    clear,
    arrowBack,
    // The report page's.
    lightBulb,
    checklist,
    info,
    textLines,
    shield,
    shortText,
    copy,
    data,
    expandMore,
    // The guide's.
    book,
};

// The resource path of the glyph's SVG.
QString glyphPath(Glyph glyph);
// The glyph drawn in `color` at `size` logical pixels, for screens of pixel ratio 1 and 2.
QIcon icon(Glyph glyph, const QColor& color, int size = 24);
// The same for any one-colour SVG resource of the screens (`svgPath`).
QIcon icon(const QString& svgPath, const QColor& color, int size = 24);

// "feedback", "error" or "server" for a report of that kind, else "unknown".
QString reportKind(const BlackBoxReport& report);
// "Обращение", "Ошибка", "Сервер", or "Запись" for any other kind.
QString kindLabel(const BlackBoxReport& report);
// Speech bubble for "feedback", bug for "error", server rack for "server", document otherwise.
Glyph kindGlyph(const QString& kind);
QIcon kindIcon(const QString& kind, const QColor& color = QColor::fromRgba(kAccent), int size = 24);

// The report's reception in local time ("05.03.2026 · 09:07"), then " · " and the platform
// ("Серверная диагностика" for "server") and " · " and the version, each when not empty.
QString metadata(const BlackBoxReport& report);

// A small rounded tag with the kind label in bold: deep red for error reports, dark for others.
class KindTag final : public QLabel {
    Q_OBJECT
public:
    explicit KindTag(const BlackBoxReport& report, QWidget* parent = nullptr);

    // The tag's fill.
    QColor fill() const { return m_fill; }

private:
    QColor m_fill;
};

// Who sent the report, for a report whose reporter has a user card: the operator's note (in the
// note colour) above the reporter's name, or the name alone. With a link, the text button
// "Карточка пользователя" opens the reporter's card on the service's routing host in the browser,
// without waiting for the browser.
class Reporter final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kNoteKey = "reporter-note";
    static constexpr auto kNameKey = "reporter-name";
    static constexpr auto kCardKey = "reporter-card";

    // Whether a report shows a reporter block: only one whose `reporterId` is not empty.
    static bool shows(const BlackBoxReport& report);
    // The block for `report`, or null when it shows none. `launcher` null: no link.
    static Reporter* create(const BlackBoxReport& report, std::shared_ptr<UrlLauncher> launcher,
                            QWidget* parent = nullptr);
    // The reporter's card: "https://<routing host>/access/users/<reporter id>".
    static QString cardUrl(const QString& reporterId);

    // The link button, or null without a link.
    QPushButton* cardButton() const { return m_card; }

private:
    Reporter(const BlackBoxReport& report, std::shared_ptr<UrlLauncher> launcher, QWidget* parent);

    QPushButton* m_card = nullptr;
};

}  // namespace black_box
}  // namespace quil
