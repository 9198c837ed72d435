#pragma once

#include "app/core/view/text_style.h"
#include "app/quil/domain/site_diagnostics.h"

#include <QColor>
#include <QIcon>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPainter;
class QVBoxLayout;

// The pieces the site check page draws itself: its cards, the stage rows with their painted
// marks, and the small icons of its buttons.
namespace quil::site_page {

// A word-wrapped label in `style`'s font and colour.
QLabel* textLabel(const QString& text, const TextStyle& style, QWidget* parent);

// A rounded surface holding one column of the page's content.
class Card final : public QWidget {
public:
    Card(QColor fill, QWidget* parent);
    QVBoxLayout* column() const { return m_column; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    QVBoxLayout* m_column;
};

enum class MarkShape { emptyCircle, check, error };

// The mark in front of a stage row: an empty circle (waiting, skipped), a check mark (passed) or
// an error mark (failed, timed out, stopped).
class StageMark final : public QWidget {
public:
    static constexpr int kSize = 22;

    explicit StageMark(QWidget* parent);
    void set(MarkShape shape, QColor color);
    MarkShape shape() const { return m_shape; }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MarkShape m_shape = MarkShape::emptyCircle;
    QColor m_color;
};

struct StageStyle {
    TextStyle title;
    TextStyle status;
    QColor grey;
    // Only for a stage that failed or ran out of time.
    QColor red;
};

// "Ожидание" for a stage not reached yet, else the status text, " · HTTP " and the code when the
// stage has one, then " · ", the duration and " мс".
QString stageStatusLine(const std::optional<SiteDiagnosticStage>& stage);
// "DNS · поиск адреса", …
QString stageTitle(SiteDiagnosticStageKind kind);

// One of the four stage rows: the mark, the title and the status line.
class StageRow final : public QWidget {
public:
    StageRow(SiteDiagnosticStageKind kind, const StageStyle& style, QWidget* parent);

    SiteDiagnosticStageKind kind() const { return m_kind; }
    // Shows `stage`, or the waiting row when the check has not reached this kind.
    void setStage(const std::optional<SiteDiagnosticStage>& stage);
    QString statusText() const;
    StageMark* mark() const { return m_mark; }

private:
    SiteDiagnosticStageKind m_kind;
    StageStyle m_style;
    StageMark* m_mark;
    QLabel* m_title;
    QLabel* m_status;
};

// A 20 px icon that `draw` paints on a 20 × 20 canvas, for screens of pixel ratio 1 and 2.
QIcon paintedIcon(const std::function<void(QPainter&)>& draw);

enum class Icon { back, stop, explore, arrow, progress };
// A 20 px icon in `color`, drawn for screens of pixel ratio 1 and 2.
QIcon makeIcon(Icon icon, const QColor& color);

}  // namespace quil::site_page
