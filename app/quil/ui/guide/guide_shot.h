#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QString>

class QLabel;

namespace quil {

// A screenshot of the guide, scaled to fit its box and centred, that opens the zoom viewer when
// tapped. A picture that cannot be loaded shows the grey "Снимок недоступен" in its place; the
// element stays usable.
class GuideShot final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 360;
    static inline const QString kUnavailable = QStringLiteral("Снимок недоступен");

    // `path` is the picture's resource path; `title` the chapter's, for the accessible label.
    GuideShot(const QString& path, const QString& title, int height, QWidget* parent);

    bool available() const { return !m_picture.isNull(); }
    const QPixmap& picture() const { return m_picture; }
    // Where the picture lands inside `box`: as large as fits, centred.
    static QRectF fitted(QSizeF picture, const QRectF& box);
    // The fallback text when the picture is missing (a label for assistive technologies too).
    static QLabel* unavailableLabel(QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPixmap m_picture;
    int m_height;
};

}  // namespace quil
