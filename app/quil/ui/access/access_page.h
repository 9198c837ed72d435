#pragma once

#include "app/core/camera/barcode_scanner.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quil {

class ActivationFeedback;
class ProgressSpinner;
class ViewEnvironment;

// Where the access gate stands, as the page shows it; the gate decides it.
enum class AccessPagePhase {
    waitingForInvitation,  // no link yet: the camera and the clipboard
    nameStep,              // a link was taken: the name form
    activating,            // a claim is pending, the session is not ready or the modes are prepared
    revoked,               // the access was revoked: the camera and the clipboard, with other texts
    unreadable,            // the access record cannot be read: only the storage retry
};

// What the page shows, all of it given by the gate on each change.
struct AccessPageInputs {
    AccessPagePhase phase = AccessPagePhase::waitingForInvitation;
    bool failureShown = false;
    // Every change shakes the page (the gate's failure count).
    int failureCount = 0;
    // The access model runs an operation.
    bool busy = false;
    // The access model has a message or the controller a current error: while activating and not
    // busy, the page then offers "Повторить".
    bool retryOffered = false;
    // The name field's text.
    QString name;
};

// What the page's controls do: the gate's operations.
struct AccessPageActions {
    std::function<void(const QString&)> onInvitation;  // the camera accepted an invitation code
    std::function<void()> onInvalid;                    // the camera saw a code that is no invitation
    std::function<void()> paste;
    std::function<void(const QString&)> nameEdited;
    std::function<void()> activate;
    std::function<void()> back;
    std::function<void()> retryStorage;
    std::function<void()> recover;
};

// Makes the invitation camera, whose accepted codes go to `onInvitation` and whose invalid ones
// to `onInvalid`; the page owns what it returns.
using InvitationCameraFactory = std::function<QWidget*(std::function<void(const QString&)> onInvitation,
                                                       std::function<void()> onInvalid, QWidget* parent)>;

// The app's camera: an `InvitationCamera` over `scanners` (the cell barcodeScannerFactoryProvider).
InvitationCameraFactory invitationCameraFactory(std::shared_ptr<ViewEnvironment> environment,
                                                BarcodeScannerFactory scanners);

// The access gate's page: the product's name with the failure mark, a title and a line by phase,
// and the controls of the phase: the invitation camera with "Вставить ссылку", the name form, the
// storage retry, or the activation's progress with "Повторить". The page holds no state of its
// own: it shows the inputs and calls the actions. Its column sits inside `ActivationFeedback`,
// which shakes it on every change of the failure count, and scrolls when it does not fit.
//
// The camera is made when a phase offers it and dropped when one no longer does, so a camera
// that handed a code over starts afresh after "Назад".
class AccessPage final : public QWidget {
    Q_OBJECT
public:
    // The name field holds at most this many code points, as the display-name rule counts them.
    static constexpr int kNameLimit = 80;

    AccessPage(std::shared_ptr<ViewEnvironment> environment, AccessPageInputs inputs, AccessPageActions actions,
               InvitationCameraFactory makeCamera, QWidget* parent = nullptr);
    ~AccessPage() override;

    const AccessPageInputs& inputs() const { return m_inputs; }
    void setInputs(AccessPageInputs inputs);

    ActivationFeedback* feedback() const { return m_feedback; }
    QWidget* camera() const { return m_camera; }

private:
    QWidget* buildColumn();
    void apply(const AccessPageInputs& previous);
    void showCamera(bool shown);

    std::shared_ptr<ViewEnvironment> m_environment;
    AccessPageInputs m_inputs;
    AccessPageActions m_actions;
    InvitationCameraFactory m_makeCamera;

    ActivationFeedback* m_feedback = nullptr;
    QWidget* m_column = nullptr;
    QWidget* m_failureBalance = nullptr;
    QWidget* m_failureMark = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    ProgressSpinner* m_spinner = nullptr;
    QHBoxLayout* m_cameraSlot = nullptr;
    QWidget* m_camera = nullptr;
    QPushButton* m_paste = nullptr;
    QLineEdit* m_name = nullptr;
    QPushButton* m_activate = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_retryStorage = nullptr;
    QPushButton* m_retry = nullptr;
};

}  // namespace quil
