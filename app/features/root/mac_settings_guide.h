#pragma once

#include <QAbstractButton>
#include <QPixmap>

#include <functional>

namespace quil {

// The picture of the system settings where the helper's background activity is switched on, on
// a white card, as wide as its column at the picture's own proportions. A tap runs its operation;
// without one it is disabled. For assistive technologies it is a button that opens that settings
// section, and the picture is described.
class MacSettingsGuide final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr auto kKey = "mac-permission-guide";
    static constexpr auto kPicture = ":/assets/quil/guide/mac-background-permission.png";
    static constexpr int kAspectWidth = 1124;
    static constexpr int kAspectHeight = 573;
    static constexpr double kCornerRadius = 16.0;
    static inline const QString kLabel =
        QStringLiteral("Открыть раздел «Объекты входа и расширения» в настройках macOS");
    static inline const QString kPictureDescription = QStringLiteral(
        "Снимок настроек macOS. В разделе «Фоновая активность приложений» выделена строка Quilmar с включённым "
        "переключателем.");

    MacSettingsGuide(std::function<void()> onTap, QWidget* parent = nullptr);

    // Replaces the operation; none disables the guide.
    void setOnTap(std::function<void()> onTap);
    bool hasPicture() const { return !m_picture.isNull(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_onTap;
    QPixmap m_picture;
};

}  // namespace quil
