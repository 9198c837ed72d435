#pragma once

#include "app/core/camera/barcode_scanner.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace quil {

class CameraPreview;
class ProgressSpinner;
class ViewEnvironment;

// The camera view of the access page: after the user switches it on, it reads QR codes and hands
// the first one that is an invitation link to the gate's link intake, reporting an invalid code
// once per switch-on. It never touches the access model; scanner failures stay in the view (the
// page's clipboard button remains). The camera runs only while switched on and shown, and goes
// with the view.
class InvitationCamera final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kEnableKey = "invitation-camera-enable";
    static constexpr auto kBackKey = "invitation-camera-back";
    static constexpr auto kFailureKey = "invitation-camera-failure";
    static constexpr auto kSpinnerKey = "invitation-camera-spinner";
    static constexpr auto kPreviewKey = "invitation-camera-preview";
    static constexpr int kSide = 280;
    static constexpr double kCornerRadius = 24.0;

    static inline const QString kEnableText = QStringLiteral("Включить камеру");
    static inline const QString kBackText = QStringLiteral("Назад");
    static inline const QString kPermissionText =
        QStringLiteral("Разрешите доступ к камере в настройках устройства или вставьте ссылку.");
    static inline const QString kUnavailableText = QStringLiteral("Камера недоступна. Можно вставить ссылку приглашения.");

    // The code's text of an accepted invitation.
    using OnInvitation = std::function<void(const QString& text)>;
    using OnInvalid = std::function<void()>;

    InvitationCamera(std::shared_ptr<ViewEnvironment> environment, BarcodeScannerFactory scanners,
                     OnInvitation onInvitation, OnInvalid onInvalid, QWidget* parent = nullptr);
    ~InvitationCamera() override;

    bool cameraOn() const { return m_cameraOn; }
    bool handled() const { return m_handled; }
    bool invalidShown() const { return m_invalidShown; }
    // The scanner while the camera is switched on, else null.
    BarcodeScanner* scanner() const { return m_scanner.get(); }

    QSize sizeHint() const override { return {kSide, kSide}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void switchOn();
    void switchOff();
    void detect(const QList<ScannedCode>& codes);
    void refresh();

    std::shared_ptr<ViewEnvironment> m_environment;
    BarcodeScannerFactory m_scanners;
    OnInvitation m_onInvitation;
    OnInvalid m_onInvalid;

    bool m_cameraOn = false;
    bool m_handled = false;
    bool m_invalidShown = false;

    std::unique_ptr<BarcodeScanner> m_scanner;
    QWidget* m_prompt;
    CameraPreview* m_preview = nullptr;
    ProgressSpinner* m_spinner;
    QWidget* m_failure;
    QLabel* m_failureText;
    QWidget* m_viewfinder;
};

}  // namespace quil
