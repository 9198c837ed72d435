/*
 * Turns a BlackBoxReport into the labels, tags, icons and reporter block that the console pages
 * put on screen. Icons follow one path: a Glyph becomes a resource path, the SVG found there is
 * rendered and recoloured, and the pixmaps are gathered in a QIcon. Report text goes through
 * plainLabel or a label that fixes the plain format itself before its text is set. The functions
 * keep no state between calls; each widget takes what it needs from the report in its constructor
 * and does not follow later changes.
 */
#include "app/quil/ui/black_box_shared.h"

#include "app/core/async/spawn.h"
#include "app/core/utils/uri_utils.h"
#include "app/core/utils/url_launcher.h"
#include "app/quil/data/service_settings.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace quil::black_box {

// The format is fixed before the text arrives, because QLabel's default mode would guess rich text
// from the content. The colour goes in through WindowText, the palette role QLabel draws its text
// with.
QLabel* plainLabel(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setText(text);
    return label;
}

TextStyle weighted(TextStyle style, int weight) {
    style.weight = weight;
    return style;
}

namespace {

// Uses the SVG only as a mask: its own colours are replaced and its coverage is kept. At size 24
// and ratio 2 the image is 48 pixels wide, but still counts as 24 logical pixels once the ratio is
// set.
QPixmap tinted(QSvgRenderer& renderer, const QColor& color, int size, qreal ratio) {
    const int pixels = qRound(size * ratio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is converted to a pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn writes the new colour only as strongly as the pixels already drawn, so
        // antialiased edges stay soft and the transparent ground stays transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

QString glyphPath(Glyph glyph) {
    // The starting name also serves a value that matches no case. A new glyph needs its own case
    // here and an SVG of that name in the resources, or it shows the document icon or none.
    const char* name = "document";
    switch (glyph) {
        case Glyph::lock: name = "lock"; break;
        case Glyph::lockOpen: name = "lock_open"; break;
        case Glyph::password: name = "password"; break;
        case Glyph::refresh: name = "refresh"; break;
        case Glyph::bellRinging: name = "bell_ringing"; break;
        case Glyph::bellOff: name = "bell_off"; break;
        case Glyph::inbox: name = "inbox"; break;
        case Glyph::speechBubble: name = "speech_bubble"; break;
        case Glyph::bug: name = "bug"; break;
        case Glyph::serverRack: name = "server_rack"; break;
        case Glyph::document: name = "document"; break;
        case Glyph::chevronRight: name = "chevron_right"; break;
        case Glyph::search: name = "search"; break;
        case Glyph::clear: name = "clear"; break;
        case Glyph::arrowBack: name = "arrow_back"; break;
        case Glyph::lightBulb: name = "light_bulb"; break;
        case Glyph::checklist: name = "checklist"; break;
        case Glyph::info: name = "info"; break;
        case Glyph::textLines: name = "text_lines"; break;
        case Glyph::shield: name = "shield"; break;
        case Glyph::shortText: name = "short_text"; break;
        case Glyph::copy: name = "copy"; break;
        case Glyph::data: name = "data"; break;
        case Glyph::expandMore: name = "expand_more"; break;
        case Glyph::book: name = "book"; break;
    }
    return QStringLiteral(":/quil/ui/black_box_icons/%1.svg").arg(QLatin1String(name));
}

QIcon icon(Glyph glyph, const QColor& color, int size) {
    return icon(glyphPath(glyph), color, size);
}

QIcon icon(const QString& svgPath, const QColor& color, int size) {
    QSvgRenderer renderer(svgPath);
    QIcon result;
    // A resource that is missing or cannot be parsed gives a null icon, not an error, so a control
    // simply appears without its glyph.
    if (!renderer.isValid()) {
        return result;
    }
    for (const qreal ratio : {1.0, 2.0}) {
        const QPixmap pixmap = tinted(renderer, color, size, ratio);
        result.addPixmap(pixmap, QIcon::Normal);
        // A disabled control keeps the glyph's shape at the disabled text's strength.
        QColor dimmed = color;
        // The factor scales the colour's own alpha: an opaque colour drops to 0.38, and one at 0.5
        // drops to 0.19.
        dimmed.setAlphaF(color.alphaF() * 0.38f);
        result.addPixmap(tinted(renderer, dimmed, size, ratio), QIcon::Disabled);
    }
    return result;
}

QString reportKind(const BlackBoxReport& report) {
    return blackBoxReportKindName(report.kind);
}

QString kindLabel(const BlackBoxReport& report) {
    switch (report.kind) {
        case BlackBoxReportKind::feedback: return QStringLiteral("Обращение");
        case BlackBoxReportKind::error: return QStringLiteral("Ошибка");
        case BlackBoxReportKind::server: return QStringLiteral("Сервер");
        case BlackBoxReportKind::unknown: break;
    }
    return QStringLiteral("Запись");
}

// Takes the names that reportKind returns and compares them exactly, so "Error" with a capital
// would get the document glyph.
Glyph kindGlyph(const QString& kind) {
    if (kind == QStringLiteral("feedback")) {
        return Glyph::speechBubble;
    }
    if (kind == QStringLiteral("error")) {
        return Glyph::bug;
    }
    if (kind == QStringLiteral("server")) {
        return Glyph::serverRack;
    }
    return Glyph::document;
}

QIcon kindIcon(const QString& kind, const QColor& color, int size) {
    return icon(kindGlyph(kind), color, size);
}

QString metadata(const BlackBoxReport& report) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(report.receivedAt.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    QString line = local.toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
    // Each optional part brings its own separator, so a missing one leaves no doubled dot: version
    // 2.1 without a platform gives "05.03.2026 · 09:07 · 2.1".
    if (!report.platform.isEmpty()) {
        line += QStringLiteral(" · ");
        line += report.platform == QStringLiteral("server") ? QStringLiteral("Серверная диагностика") : report.platform;
    }
    if (!report.appVersion.isEmpty()) {
        line += QStringLiteral(" · ") + report.appVersion;
    }
    return line;
}

// The fill is built with fromRgba because the QColor constructor that takes a QRgb ignores its
// alpha. For an error the alpha is 0x66, which is 102 of 255, or 40 %.
KindTag::KindTag(const BlackBoxReport& report, QWidget* parent)
    : QLabel(parent),
      m_fill(QColor::fromRgba(report.kind == BlackBoxReportKind::error ? kErrorTint : kTag)) {
    const QuilTheme theme = quilTheme();
    setObjectName(QStringLiteral("kind-tag"));
    setTextFormat(Qt::PlainText);
    setFont(weighted(theme.bodySmall, 700).font());
    setText(kindLabel(report));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The selector names this label's object name, so the two must change together or the tag
    // loses its fill and padding.
    setStyleSheet(QStringLiteral("QLabel#kind-tag { background-color: rgba(%1, %2, %3, %4); color: %5;"
                                 " border-radius: 8px; padding: 3px 8px; }")
                      .arg(m_fill.red())
                      .arg(m_fill.green())
                      .arg(m_fill.blue())
                      .arg(m_fill.alpha())
                      .arg(QColor::fromRgba(colors::kText).name()));
}

bool Reporter::shows(const BlackBoxReport& report) {
    return !report.reporterId.isEmpty();
}

// The constructor is private, so this is the way to get a block, and a report without a reporter
// id never reaches it. Callers have to handle the null.
Reporter* Reporter::create(const BlackBoxReport& report, std::shared_ptr<UrlLauncher> launcher, QWidget* parent) {
    if (!shows(report)) {
        return nullptr;
    }
    return new Reporter(report, std::move(launcher), parent);
}

QString Reporter::cardUrl(const QString& reporterId) {
    return ServiceSettings::current().routingUrl(QStringLiteral("/access/users/") + reporterId);
}

Reporter::Reporter(const BlackBoxReport& report, std::shared_ptr<UrlLauncher> launcher, QWidget* parent)
    : QWidget(parent) {
    const QuilTheme theme = quilTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const QString note = report.reporterNote.trimmed();
    // The note was trimmed first, so one made of spaces counts as none. The name then takes the
    // stronger style that the note would have had.
    if (!note.isEmpty()) {
        auto* noteLabel = plainLabel(note, weighted(theme.bodyMedium, 600), QColor::fromRgba(kReporterNote), this);
        noteLabel->setObjectName(QString::fromLatin1(kNoteKey));
        column->addWidget(noteLabel);
        auto* name = plainLabel(report.reporterName, theme.bodySmall, QColor::fromRgba(kMuted), this);
        name->setObjectName(QString::fromLatin1(kNameKey));
        column->addWidget(name);
    } else {
        auto* name = plainLabel(report.reporterName, weighted(theme.bodyMedium, 600), QColor::fromRgba(colors::kText), this);
        name->setObjectName(QString::fromLatin1(kNameKey));
        column->addWidget(name);
    }
    if (launcher) {
        m_card = new QPushButton(QStringLiteral("Карточка пользователя"), this);
        m_card->setObjectName(QString::fromLatin1(kCardKey));
        setButtonVariant(m_card, ButtonVariant::text);
        m_card->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The address is worked out once, when the block is built, and each click uses that same
        // string even if the service settings change later.
        const QString url = cardUrl(report.reporterId);
        // The button's handler keeps the launcher and hands a copy to each click's task, so the
        // button can be pressed repeatedly.
        connect(m_card, &QPushButton::clicked, this, [launcher = std::move(launcher), url]() {
            // The launcher is held by the task, so leaving the page does not cut the opening short.
            spawn([](std::shared_ptr<UrlLauncher> held, QString address) -> QCoro::Task<void> {
                // The launcher and address are parameters, not captures: a coroutine keeps its
                // parameters in its own frame, while captures would vanish with the temporary
                // lambda at the first suspension.
                co_await UriUtils::tryLaunch(std::move(address), *held);
            }(launcher, url));
        });
        column->addWidget(m_card, 0, Qt::AlignLeft);
    }
}

}  // namespace quil::black_box
