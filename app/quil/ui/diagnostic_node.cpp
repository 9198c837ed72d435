/*
 * Shows a JSON value as a tree of foldable rows while creating widgets only for those near the
 * visible part of a scroll area. A node is a leaf or a branch; unfolding a branch creates a
 * DiagnosticChildRows, which keeps one entry per child and makes nodes from them on demand.
 * Scrolling and resizing reach the rows through DiagnosticViewport::moved, which makes them sync.
 * Height changes go the other way, as layout requests that each level of rows answers by measuring
 * again. The entries point into the owner's JSON, which must therefore stay in place and unchanged
 * while the branch is unfolded.
 */
#include "app/quil/ui/diagnostic_node.h"

#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/report_detail_format.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <map>
#include <string>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;
using report_detail::letWrapWithin;
using report_detail::textLabel;
using report_detail::theme;
using report_detail::weighted;

// Space between sibling rows, and around the children of the two upper levels, which sit inside
// their parent's outline.
constexpr int kRowGap = 8;
constexpr int kChildInset = 12;
constexpr int kLeafPaddingX = 12;
constexpr int kLeafPaddingY = 8;
constexpr int kHeaderPaddingX = 16;
constexpr int kHeaderPaddingY = 12;
constexpr int kIconSize = 22;

// Rows with wrapped text report a height that depends on the width, so the plain size hint would
// be wrong for them.
int measuredHeight(QWidget* widget, int width) {
    return widget->hasHeightForWidth() ? widget->heightForWidth(width)
                                       : widget->sizeHint().height();
}

// What a row is taken to need before it is built; close enough that the scroll bar barely moves
// when rows are built.
int estimatedHeight(const Json& value) {
    // Adds up what buildLeaf lays out: a caption line, a value line, the padding and the spacing
    // of 2. With line heights of 16 and 20 that is 16 + 20 + 16 + 2 = 54, and 62 with the row gap.
    static const int leaf = QFontMetrics(theme().bodySmall.font()).height() +
                            QFontMetrics(theme().bodyMedium.font()).height() + 2 * kLeafPaddingY +
                            2;
    static const int branch = QFontMetrics(weighted(theme().bodyMedium, 500).font()).height() +
                              QFontMetrics(theme().bodySmall.font()).height() + 2 * kHeaderPaddingY;
    return (value.is_object() || value.is_array() ? branch : leaf) + kRowGap;
}

}  // namespace

// The children of an expanded branch, laid out one under another. Every entry has a place from
// the start (its measured height once built, an estimate before), but only the entries near the
// visible area have widgets; rows that scroll far away are dropped again unless expanded, so a
// map of many thousand entries costs a few dozen widgets.
class DiagnosticChildRows final : public QWidget {
public:
    // Fills in all entries with estimates but creates no node; that waits for sync. The owner has
    // to hold an object or a list, since get_ref throws for any other type.
    DiagnosticChildRows(DiagnosticNode& owner, DiagnosticViewport* viewport)
        : QWidget(&owner),
          m_owner(owner),
          m_viewport(viewport),
          m_inset(owner.depth() <= 1 ? kChildInset : 0) {
        const Json& value = owner.value();
        if (value.is_object()) {
            // The loop binds references to the stored pairs, so the key and child addresses taken
            // here belong to the owner's JSON and not to loop copies.
            for (const auto& [key, child] : value.get_ref<const Json::object_t&>()) {
                m_entries.push_back({&key, &child, estimatedHeight(child)});
            }
        } else {
            for (const Json& child : value.get_ref<const Json::array_t&>()) {
                m_entries.push_back({nullptr, &child, estimatedHeight(child)});
            }
        }
        m_offsets.resize(m_entries.size() + 1);
        recomputeOffsets();
        if (viewport) {
            connect(viewport, &DiagnosticViewport::moved, this, [this] { sync(); });
        }
    }

    int count() const { return int(m_entries.size()); }

    std::vector<DiagnosticNode*> built() const {
        std::vector<DiagnosticNode*> out;
        for (const auto& [index, node] : m_built) {
            out.push_back(node);
        }
        return out;
    }

    QSize sizeHint() const override { return {width(), total()}; }
    QSize minimumSizeHint() const override { return {0, 0}; }
    bool hasHeightForWidth() const override { return true; }

    // At the width last measured the stored heights are valid and the total is ready. At another
    // width the built rows are measured afresh, while the rest count with their stored height.
    // Nothing is stored here, as layouts may ask about widths they never use.
    int heightForWidth(int width) const override {
        if (width == m_measuredWidth) {
            return total();
        }
        const int rowWidth = std::max(0, width - 2 * m_inset);
        int height = bottomPadding();
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const auto found = m_built.find(i);
            height += found == m_built.end() ? m_entries[i].height
                                             : measuredHeight(found->second, rowWidth) + kRowGap;
        }
        return height;
    }

    // Builds the rows near the visible area and drops the far ones.
    void sync() {
        // A nested call returns at once, so no second pass can change m_built while this one is
        // walking through it.
        if (m_syncing || m_entries.empty()) {
            return;
        }
        const QScopedValueRollback guard(m_syncing, true);
        // Without a viewport the area is practically endless, so every row gets built. A quarter
        // of the int range leaves room for QRect to compute its width and height without overflow.
        const QRect near =
            m_viewport ? m_viewport->nearIn(this)
                       : QRect(QPoint(INT_MIN / 4, INT_MIN / 4), QPoint(INT_MAX / 4, INT_MAX / 4));
        // An empty area means the rows are not inside the scroll area, and whatever is built is
        // left as it is.
        if (near.isEmpty()) {
            return;
        }
        // The first row that ends below the near area's top.
        const auto after = std::upper_bound(m_offsets.begin() + 1, m_offsets.end(), near.top());
        // The search skips the first offset and so runs over the row ends. With offsets 0, 62,
        // 124, 186 and a top of 100, the first end beyond 100 is 124, which gives index 1, the row
        // from 62 to 124.
        const std::size_t first = std::size_t(after - (m_offsets.begin() + 1));
        bool resized = false;
        std::size_t end = first;
        // Walks down by the entry heights, which build corrects on the way, because m_offsets is
        // still the old table until the loop is over. When the area starts below the last row,
        // first equals the entry count and nothing is built.
        for (int y = first < m_entries.size() ? m_offsets[first] : 0;
             end < m_entries.size() && y <= near.bottom(); ++end) {
            if (!m_built.contains(end)) {
                // The call to build has to stand first: with the operands swapped, the short
                // circuit would skip building every row after the first resized one.
                resized = build(end) || resized;
            }
            y += m_entries[end].height;
        }
        for (auto it = m_built.begin(); it != m_built.end();) {
            const bool far = it->first < first || it->first >= end;
            // What is unfolded is known only to the widgets, so deleting an expanded row would
            // fold it. A dropped row leaves its measured height in its entry, and the rows below
            // do not shift.
            if (far && !it->second->isExpanded()) {
                delete it->second;
                it = m_built.erase(it);
            } else {
                ++it;
            }
        }
        if (resized) {
            recomputeOffsets();
            updateGeometry();
        }
        // Needed even when no height changed, since a row whose estimate was exact has still been
        // given no position.
        place();
    }

protected:
    // This widget has no QLayout, so it has to answer the request itself. The updateGeometry in
    // remeasure then passes a changed height on to the level above.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            // A built row changed its size (one of its branches unfolded or folded).
            remeasure();
            return true;
        }
        return QWidget::event(event);
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        remeasure();
    }

    // Unfolding a row further up pushes this widget down without moving the scroll bar, so the
    // position change itself must trigger a sync.
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        sync();
    }

private:
    struct Entry {
        const std::string* key;  // null for a list's item
        const Json* value;
        int height;  // with the gap below it
    };

    int total() const { return m_offsets.back() + bottomPadding(); }
    // Every entry height already ends in a gap of 8, so 4 more make up the inset of 12 below the
    // last row.
    int bottomPadding() const {
        return m_inset > 0 && !m_entries.empty() ? kChildInset - kRowGap : 0;
    }
    int rowWidth() const { return std::max(0, width() - 2 * m_inset); }

    // Makes the row of entry `index`; whether its height differs from what it was given.
    bool build(std::size_t index) {
        const Entry& entry = m_entries[index];
        // List items have no key and are numbered from one: index 0 becomes "Запись 1".
        QString label = entry.key ? QString::fromStdString(*entry.key)
                                  : QStringLiteral("Запись ") + QString::number(index + 1);
        auto* node =
            new DiagnosticNode(std::move(label), *entry.value, m_owner.tree(), m_owner.depth() + 1,
                               DiagnosticNodeRole::child, m_viewport, this);
        // The map holds a plain pointer to a node whose Qt parent is this widget, so a node
        // deleted early must leave the map too, as sync does.
        m_built.emplace(index, node);
        const int height = measuredHeight(node, rowWidth()) + kRowGap;
        const bool changed = height != m_entries[index].height;
        m_entries[index].height = height;
        return changed;
    }

    // Recording the width is what lets heightForWidth use the stored total. Rows that are not
    // built keep the height they had.
    void remeasure() {
        m_measuredWidth = width();
        bool changed = false;
        for (const auto& [index, node] : m_built) {
            const int height = measuredHeight(node, rowWidth()) + kRowGap;
            changed = changed || height != m_entries[index].height;
            m_entries[index].height = height;
        }
        if (changed) {
            recomputeOffsets();
            updateGeometry();
        }
        // Positions are set here as well because sync can return before its own place, for example
        // when the rows lie outside the scroll area.
        place();
        sync();
    }

    void recomputeOffsets() {
        int y = 0;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            m_offsets[i] = y;
            y += m_entries[i].height;
        }
        m_offsets[m_entries.size()] = y;
    }

    // Stored heights include the gap, which is taken off so that it stays free between the
    // widgets.
    void place() {
        for (const auto& [index, node] : m_built) {
            node->setGeometry(m_inset, m_offsets[index], rowWidth(),
                              m_entries[index].height - kRowGap);
            node->show();
        }
    }

    DiagnosticNode& m_owner;
    QPointer<DiagnosticViewport> m_viewport;
    int m_inset;
    std::vector<Entry> m_entries;
    std::vector<int> m_offsets;  // where each row starts; the last is where the rows end
    std::map<std::size_t, DiagnosticNode*> m_built;
    int m_measuredWidth = -1;
    bool m_syncing = false;
};

// Acts on release, as a button does: letting go outside the header cancels the click.
void FoldHeader::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_toggle();
    }
}

void FoldHeader::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        m_toggle();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The content widget must already be set on the scroll area, because only the one present now is
// watched. Its resizes matter besides the viewport's, as they can shift rows while the scroll bar
// keeps its value.
DiagnosticViewport::DiagnosticViewport(QScrollArea* area, QObject* parent)
    : QObject(parent), m_area(area) {
    if (!area) {
        return;
    }
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &DiagnosticViewport::moved);
    area->viewport()->installEventFilter(this);
    if (area->widget()) {
        area->widget()->installEventFilter(this);
    }
}

// Expresses the visible area in the widget's own coordinates. If the widget starts 500 px above
// the top edge of a viewport 600 px high, the area spans y 500 to 1099, then grows by kReach at
// both ends.
QRect DiagnosticViewport::nearIn(const QWidget* widget) const {
    if (!m_area) {
        return QRect(QPoint(INT_MIN / 4, INT_MIN / 4), QPoint(INT_MAX / 4, INT_MAX / 4));
    }
    QWidget* viewport = m_area->viewport();
    // Checked before mapFrom, which requires the viewport to be an ancestor of the widget.
    if (!viewport->isAncestorOf(widget)) {
        return {};
    }
    const QPoint origin = widget->mapFrom(viewport, QPoint(0, 0));
    return QRect(origin, viewport->size()).adjusted(0, -kReach, 0, kReach);
}

bool DiagnosticViewport::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        Q_EMIT moved();
    }
    return QObject::eventFilter(watched, event);
}

// Builds only this node's own row. Children wait for setExpanded, so the cost of a folded node
// does not grow with the JSON below it.
DiagnosticNode::DiagnosticNode(QString label, const Json& value, BlackBoxTree tree, int depth,
                               DiagnosticNodeRole role, DiagnosticViewport* viewport,
                               QWidget* parent)
    : QWidget(parent),
      m_label(std::move(label)),
      m_value(value),
      m_tree(std::move(tree)),
      m_depth(depth),
      m_role(role),
      m_viewport(viewport) {
    setObjectName(QStringLiteral("diagnostic-node"));
    if (isBranch()) {
        buildBranch();
    } else {
        buildLeaf();
    }
}

DiagnosticNode::~DiagnosticNode() = default;

QString DiagnosticNode::title() const {
    return diagnosticLabel(m_label);
}

QString DiagnosticNode::subtitle() const {
    if (!isBranch()) {
        return diagnosticLeafText(m_label, &m_value);
    }
    return m_value.empty() ? QStringLiteral("Нет данных")
                           : QStringLiteral("Полей: ") + QString::number(entryCount());
}

int DiagnosticNode::entryCount() const {
    return isBranch() ? int(m_value.size()) : 0;
}

// Zero while folded, unlike entryCount, which reads the JSON. When unfolded it counts all entries,
// of which builtChildren may return only a few.
int DiagnosticNode::childCount() const {
    return m_rows ? m_rows->count() : 0;
}

std::vector<DiagnosticNode*> DiagnosticNode::builtChildren() const {
    return m_rows ? m_rows->built() : std::vector<DiagnosticNode*>{};
}

// Calls on a leaf, on an empty branch or for the state already held do nothing and emit nothing.
// Listeners are told last, once the rows, chevron and geometry match the new state.
void DiagnosticNode::setExpanded(bool expanded) {
    if (!isBranch() || m_value.empty() || expanded == isExpanded()) {
        return;
    }
    if (expanded) {
        m_rows = new DiagnosticChildRows(*this, m_viewport);
        layout()->addWidget(m_rows);
        m_rows->show();
        // Builds the first rows right away instead of waiting for a scroll; when the layout later
        // settles the width, resizeEvent measures them again.
        m_rows->sync();
    } else {
        // Folding forgets the children and whatever was unfolded below them.
        delete m_rows;
        // The other methods take a non-null pointer to mean that rows exist.
        m_rows = nullptr;
    }
    m_chevron->setPixmap(report_detail::glyphPixmap(black_box::Glyph::expandMore,
                                                    colors::kSecondaryText, kIconSize, expanded));
    m_header->setAccessibleDescription(expanded ? QStringLiteral("Развёрнуто")
                                                : QStringLiteral("Свёрнуто"));
    updateGeometry();
    Q_EMIT expandedChanged(expanded);
}

void DiagnosticNode::buildLeaf() {
    auto* column = new QVBoxLayout(this);
    // The rows above place the node at its height for its width; no two-line minimum holds it.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(kLeafPaddingX, kLeafPaddingY, kLeafPaddingX, kLeafPaddingY);
    column->setSpacing(2);
    auto* key = textLabel(title(), theme().bodySmall, colors::kSecondaryText, this);
    key->setObjectName(QStringLiteral("diagnostic-label"));
    column->addWidget(key);
    auto* value = textLabel(subtitle(), theme().bodyMedium, colors::kText, this);
    value->setObjectName(QStringLiteral("diagnostic-value"));
    report_detail::makeSelectable(value);
    // A long unbroken value (a key, a trace) is cut at the row's edge rather than widening the
    // page.
    letWrapWithin(value);
    column->addWidget(value);
}

void DiagnosticNode::buildBranch() {
    auto* column = new QVBoxLayout(this);
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new FoldHeader([this] { toggle(); }, this);
    m_header->setObjectName(QStringLiteral("diagnostic-header"));
    m_header->setAccessibleName(title());
    auto* row = new QHBoxLayout(m_header);
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->setContentsMargins(kHeaderPaddingX, kHeaderPaddingY, kHeaderPaddingX, kHeaderPaddingY);
    row->setSpacing(12);
    if (isRoot()) {
        auto* icon = new QLabel(m_header);
        icon->setPixmap(
            report_detail::glyphPixmap(black_box::Glyph::data, colors::kAccent, kIconSize));
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = textLabel(title(), weighted(theme().bodyMedium, isRoot() ? 700 : 500),
                                 colors::kText, m_header);
    titleLabel->setObjectName(QStringLiteral("diagnostic-title"));
    letWrapWithin(titleLabel);
    texts->addWidget(titleLabel);
    auto* subtitleLabel =
        textLabel(subtitle(), theme().bodySmall, colors::kSecondaryText, m_header);
    subtitleLabel->setObjectName(QStringLiteral("diagnostic-subtitle"));
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    m_chevron = new QLabel(m_header);
    m_chevron->setObjectName(QStringLiteral("diagnostic-chevron"));
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    // An empty branch keeps its header but gets no focus policy or pointing cursor. A click still
    // calls toggle, and setExpanded refuses to unfold an empty value.
    if (m_value.empty()) {
        // Nothing to unfold.
        m_chevron->hide();
    } else {
        m_chevron->setPixmap(report_detail::glyphPixmap(black_box::Glyph::expandMore,
                                                        colors::kSecondaryText, kIconSize));
        m_header->setCursor(Qt::PointingHandCursor);
        // Lets the header take focus by Tab or click, without which keyPressEvent would not
        // receive the keys that toggle it.
        m_header->setFocusPolicy(Qt::StrongFocus);
        m_header->setAccessibleDescription(QStringLiteral("Свёрнуто"));
    }
    column->addWidget(m_header);
}

// Leaves paint nothing. A root gets the filled surface at any depth, while the outline stops after
// depth 2, so a branch at depth 3 that is no root shows only its text.
void DiagnosticNode::paintEvent(QPaintEvent*) {
    if (!isBranch()) {
        return;
    }
    const bool outlined = m_depth <= 2;
    if (!isRoot() && !outlined) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = isRoot() ? 20.0 : 12.0;
    QPainterPath shape;
    // The half pixel keeps the 1 px pen inside the widget: at a width of 100 the path runs from
    // 0.5 to 99.5 and the stroke covers 0 to 100.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    if (isRoot()) {
        painter.fillPath(shape, QColor::fromRgba(colors::kSurface));
    }
    if (outlined) {
        painter.setPen(QPen(QColor::fromRgba(colors::kOutline), 1.0));
        painter.drawPath(shape);
    }
}

}  // namespace quil
