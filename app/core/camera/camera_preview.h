#pragma once

#include <QPointer>
#include <QWidget>

namespace quil {

class BarcodeScanner;

// The scanner's live picture, scaled to cover the whole widget and centred, the overflow cut off
// (a square view of a wide camera shows its middle). Paints nothing while there is no picture.
// Never takes pointer input.
class CameraPreview final : public QWidget {
    Q_OBJECT
public:
    // `scanner` may go before the preview.
    explicit CameraPreview(BarcodeScanner* scanner, QWidget* parent = nullptr);

    // Where a picture of `pictureSize` lands in an area of `area`: the smallest scale that covers
    // it, centred.
    static QRectF coverRect(QSizeF pictureSize, QSizeF area);

    // The picture is cut to a rectangle with corners of this radius.
    void setCornerRadius(double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<BarcodeScanner> m_scanner;
    double m_cornerRadius = 0.0;
};

}  // namespace quil
