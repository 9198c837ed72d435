#pragma once

#include "app/core/view/paint_cache.h"

#include <QFont>
#include <QLabel>
#include <QString>

namespace quil {

// A label of plain text that keeps its drawing: the text is laid out and shaped once per change
// of what it shows, and the repaints that moving layers under or over it cause copy pixels. It
// draws as QLabel draws plain text (the style's drawItemText in the contents rectangle, with the
// palette's colour of its foreground role); a label with anything more (rich text, a frame, a
// margin, an indent, selectable text, a picture) is drawn by QLabel itself.
class KeptLabel : public QLabel {
    Q_OBJECT
public:
    explicit KeptLabel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Key {
        QString text;
        QFont font;
        QRgb color = 0;
        bool enabled = true;
        int flags = 0;
        QRect box;
        friend bool operator==(const Key&, const Key&) = default;
    };

    bool plain() const;

    PaintCache<Key> m_drawing;
};

}  // namespace quil
