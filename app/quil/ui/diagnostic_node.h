#pragma once

#include "app/quil/domain/black_box.h"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QKeyEvent;
class QLabel;
class QMouseEvent;
class QScrollArea;

namespace quil {

class DiagnosticChildRows;

// The part of a scrolling page that is on screen, for the diagnostic tree's branches, which build
// the rows of their children only near it. Without a scroll area everything counts as near.
class DiagnosticViewport final : public QObject {
    Q_OBJECT
public:
    // Rows this far above and below the visible area are kept built, so scrolling a little shows
    // rows that are ready.
    static constexpr int kReach = 2400;

    explicit DiagnosticViewport(QScrollArea* area, QObject* parent = nullptr);

    // The visible area in `widget`'s coordinates, grown by kReach above and below; `widget` lies
    // in the scroll area.
    QRect nearIn(const QWidget* widget) const;

Q_SIGNALS:
    // The page scrolled, or the visible area or the page's content changed size.
    void moved();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QScrollArea> m_area;
};

// The title row of a foldable panel: a click, Space or Enter runs `toggle`.
class FoldHeader final : public QWidget {
public:
    FoldHeader(std::function<void()> toggle, QWidget* parent)
        : QWidget(parent), m_toggle(std::move(toggle)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_toggle;
};

// How a node sits in the diagnostic tree.
enum class DiagnosticNodeRole { root, child };

// One node of a report's diagnostic tree. A leaf shows its key's label above the display text of
// its value; a branch (a map or a list) is a row titled with its label and "Полей: N" (or "Нет
// данных" when empty) that unfolds its entries. A branch starts collapsed; while expanded it holds
// one child per entry (a map's keys as labels, a list's items as "Запись 1", "Запись 2"…) and
// builds the widgets of those children only near the visible area of the page; collapsing drops
// them all. Root nodes (one per section) sit on the panel surface with the accent data icon.
//
// `value` must lie in `tree`, which the node keeps alive.
class DiagnosticNode final : public QWidget {
    Q_OBJECT
public:
    DiagnosticNode(QString label, const nlohmann::ordered_json& value, BlackBoxTree tree, int depth,
                   DiagnosticNodeRole role, DiagnosticViewport* viewport,
                   QWidget* parent = nullptr);
    ~DiagnosticNode() override;

    bool isBranch() const { return m_value.is_object() || m_value.is_array(); }
    bool isRoot() const { return m_role == DiagnosticNodeRole::root; }
    int depth() const { return m_depth; }
    const QString& label() const { return m_label; }
    const nlohmann::ordered_json& value() const { return m_value; }
    const BlackBoxTree& tree() const { return m_tree; }

    // The text shown as title (a branch) or above the value (a leaf).
    QString title() const;
    // "Полей: N" or "Нет данных" for a branch, the value's display text for a leaf.
    QString subtitle() const;
    // Entries of a map or items of a list; 0 for a leaf.
    int entryCount() const;

    bool isExpanded() const { return m_rows != nullptr; }
    // Unfolds or folds a branch with entries; does nothing for a leaf or an empty branch.
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!isExpanded()); }

    // While expanded, one per entry; none while collapsed.
    int childCount() const;
    // The children whose widgets exist now, in their order.
    std::vector<DiagnosticNode*> builtChildren() const;

Q_SIGNALS:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildLeaf();
    void buildBranch();

    QString m_label;
    const nlohmann::ordered_json& m_value;
    BlackBoxTree m_tree;
    int m_depth;
    DiagnosticNodeRole m_role;
    QPointer<DiagnosticViewport> m_viewport;
    QWidget* m_header = nullptr;
    QLabel* m_chevron = nullptr;
    DiagnosticChildRows* m_rows = nullptr;
};

}  // namespace quil
