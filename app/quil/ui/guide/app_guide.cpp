/*
 * Builds the guide page once, in its constructor: a title bar over a scrolling column with a book
 * picture, a heading and one foldable card per chapter. The modes and chapters are set in the
 * initializer list because buildContent reads them while the constructor runs. A card reports its
 * folding back into m_expanded under the chapter's key, which is also the card's object name for
 * later lookup. The back button and the screenshots act through the RootNavigator, which is looked
 * up at the moment of the click.
 */
#include "app/quil/ui/guide/app_guide.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/ui/guide/guide_card.h"
#include "app/quil/ui/guide/guide_shot.h"
#include "app/quil/ui/guide/guide_shot_viewer.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"
#include "app/quil/ui/update/update_page_parts.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quil {

namespace {

constexpr int kBookSize = 36;
constexpr double kBodyLineHeight = 1.6;
constexpr int kModeGap = 16;
constexpr int kShotGap = 18;

const TextStyle& bodyStyle() {
    return report_detail::theme().bodyMedium;
}

}  // namespace

AppGuide::AppGuide(bool desktop, std::vector<VpnMode> modes, QWidget* parent)
    // This build runs on desktop systems only: never the iOS texts.
    : QWidget(parent), m_desktop(desktop), m_modes(std::move(modes)), m_chapters(chaptersFor(desktop, false)) {
    setObjectName(QStringLiteral("app-guide"));
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor::fromRgba(colors::kPageBackground));
    setPalette(background);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildTitleBar());
    // The stretch of 1 gives the scrolling part all the height that the title bar leaves.
    column->addWidget(buildContent(), 1);
}

AppGuide::~AppGuide() = default;

QString AppGuide::shotPath(const QString& image) {
    return QStringLiteral(":/assets/quil/guide/") + image + QStringLiteral(".png");
}

// Searches by object name, so a title that no chapter has gives null. Titles must be unique: two
// equal ones would share one expanded state, and only one of their cards could be found here.
GuideCard* AppGuide::card(const QString& title) const {
    return findChild<GuideCard*>(chapterKey(title));
}

QWidget* AppGuide::buildTitleBar() {
    auto* bar = new update_page::TitleBar(kTitle, this);
    // The navigator is asked for on each press and not stored; without one the press does nothing.
    connect(bar, &update_page::TitleBar::backRequested, this, [this] {
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->handleBack();
        }
    });
    return bar;
}

QWidget* AppGuide::buildContent() {
    const QuilTheme& theme = report_detail::theme();
    QVBoxLayout* column = nullptr;
    m_scroll = update_page::scrollingColumn(this, &column, kMostContentWidth);
    m_scroll->setObjectName(QStringLiteral("guide-scroll"));
    column->setSpacing(kCardSpacing);

    auto* book = new QLabel(m_scroll->widget());
    book->setPixmap(report_detail::glyphPixmap(black_box::Glyph::book, colors::kAccent, kBookSize));
    book->setFixedSize(kBookSize, kBookSize);
    column->addWidget(book, 0, Qt::AlignHCenter);
    // A copy, since the theme is const and the size and letter spacing are changed for this
    // heading alone.
    TextStyle headingStyle = theme.headlineMedium;
    headingStyle.size = 24;
    headingStyle.letterSpacing = 0;
    auto* heading = report_detail::textLabel(kHeading, headingStyle, colors::kText, m_scroll->widget(), "guide-heading");
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    // Comes on top of the column's own spacing, so the first card starts 12 + 4 = 16 pixels below
    // the heading.
    column->addSpacing(4);

    for (const GuideChapter& chapter : m_chapters) {
        // Made without a parent: the GuideCard created at the end of this pass adopts it together
        // with the labels and the screenshot inside.
        auto* content = new QWidget;
        auto* inside = new QVBoxLayout(content);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->setSpacing(0);
        inside->addWidget(spacedTextLabel(chapter.body, bodyStyle(), colors::kText, kBodyLineHeight, content));
        // Matched by the title's text, so the mode list appears only while the chapter's title
        // equals kModesChapter exactly.
        if (chapter.title == kModesChapter) {
            inside->addWidget(modeBlocks(content));
        }
        if (chapter.image) {
            inside->addSpacing(kShotGap);
            auto* shot = new GuideShot(shotPath(*chapter.image), chapter.title, GuideShot::kHeight, content);
            // The lambda holds its own copy of the chapter, because it runs long after the loop
            // variable is gone.
            connect(shot, &QAbstractButton::clicked, this, [this, chapter] { openShot(chapter); });
            inside->addWidget(shot);
        }
        const QString key = chapterKey(chapter.title);
        // During construction m_expanded is still empty, so the lookup falls back to false and the
        // card starts collapsed.
        auto* card = new GuideCard(chapter.title, content, m_expanded.value(key, false), m_scroll->widget());
        card->setObjectName(key);
        connect(card, &GuideCard::expandedChanged, this, [this, key](bool expanded) { m_expanded[key] = expanded; });
        column->addWidget(card);
    }
    // Takes up the spare height, so that collapsed cards stay together at the top instead of
    // spreading over the page.
    column->addStretch(1);
    return m_scroll;
}

QWidget* AppGuide::modeBlocks(QWidget* parent) const {
    const QuilTheme& theme = report_detail::theme();
    auto* blocks = new QWidget(parent);
    blocks->setObjectName(QStringLiteral("guide-modes"));
    auto* column = new QVBoxLayout(blocks);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const VpnMode& mode : m_modes) {
        // The gap goes before each mode, so it also parts the first one from the chapter's text;
        // with no modes the block stays empty.
        column->addSpacing(kModeGap);
        column->addWidget(report_detail::textLabel(mode.name(), report_detail::weighted(theme.bodyMedium, 600),
                                                   colors::kText, blocks, "guide-mode-name"));
        column->addWidget(spacedTextLabel(mode.description(), bodyStyle(), colors::kSecondaryText, kBodyLineHeight,
                                          blocks));
    }
    return blocks;
}

// Loads the picture again from its path; if that fails, the viewer receives a null pixmap and
// shows the fallback text.
void AppGuide::openShot(const GuideChapter& chapter) {
    auto* navigator = RootNavigator::of(this);
    if (navigator == nullptr || !chapter.image) {
        return;
    }
    // Has no parent until it is pushed, so an early return placed between these two statements
    // would leak it.
    auto* viewer = new GuideShotViewer(chapter.title, QPixmap(shotPath(*chapter.image)));
    navigator->push(viewer, {QString::fromLatin1(GuideShotViewer::kRouteName)});
}

}  // namespace quil
