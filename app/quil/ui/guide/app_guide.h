#pragma once

#include "app/quil/domain/vpn_mode.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QScrollArea;

namespace quil {

class GuideCard;

// One chapter of the guide: paragraphs in `body` are separated by one empty line; `image` is the
// base name of a screenshot among the guide's pictures.
struct GuideChapter {
    QString title;
    QString body;
    std::optional<QString> image;

    friend bool operator==(const GuideChapter&, const GuideChapter&) = default;
};

// The guide page: twelve collapsible chapters explaining the product's controls, worded for the
// desktop layout (a right-hand column and a menu-bar item) or for touch screens, and for the
// platform. The chapter on modes lists the modes it was given with their descriptions. Reads
// only its inputs and changes nothing; pushed as "/guide" by the home and by the tray.
//
// Which chapters are expanded is remembered for as long as the page lives, under "guide-" and
// the chapter's title; a new page starts with all of them collapsed.
class AppGuide final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kRouteName = "/guide";
    static constexpr int kMostContentWidth = 700;
    static constexpr int kCardSpacing = 12;
    static inline const QString kTitle = QStringLiteral("Руководство");
    static inline const QString kHeading = QStringLiteral("Quilmar — под рукой");
    static inline const QString kModesChapter = QStringLiteral("Режимы и серверы");

    AppGuide(bool desktop, std::vector<VpnMode> modes, QWidget* parent = nullptr);
    ~AppGuide() override;

    // The chapters in their order, for the desktop layout or touch screens, and for iOS or not.
    static std::vector<GuideChapter> chaptersFor(bool desktop, bool isIOS);
    // The resource path of the screenshot named `image`.
    static QString shotPath(const QString& image);
    // The key a chapter's expanded state is kept under (and its card's object name).
    static QString chapterKey(const QString& title) { return QStringLiteral("guide-") + title; }

    bool desktop() const { return m_desktop; }
    const std::vector<GuideChapter>& chapters() const { return m_chapters; }
    GuideCard* card(const QString& title) const;
    bool isExpanded(const QString& title) const { return m_expanded.value(chapterKey(title), false); }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    QWidget* buildTitleBar();
    QWidget* buildContent();
    QWidget* modeBlocks(QWidget* parent) const;
    void openShot(const GuideChapter& chapter);

    bool m_desktop;
    std::vector<VpnMode> m_modes;
    std::vector<GuideChapter> m_chapters;
    // Expanded state by chapter key, for the page's life.
    QHash<QString, bool> m_expanded;
    QScrollArea* m_scroll = nullptr;
};

}  // namespace quil
