#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace quil {

class InvitationQrCode;
class PersonalAccess;
class ProgressSpinner;
class ShareSheet;
class ViewEnvironment;

// The settings page's card through which users pass their own one-time invitation on: its link as
// a QR code and a share button. From its first showing until it goes, it asks the access model for
// the current invitation at once, every 3 s while the app is resumed, the model is not busy and
// its page is the current one (or it lies in no page), and at once on each return to the
// foreground, so a used or replaced invitation is picked up within about 3 s. While the model
// cannot share (no invitation yet, or a replacement waiting for its answer) a spinner stands in
// for the code and the button is disabled.
class AccessInvitationCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kPollInterval{3000};
    static constexpr int kCodeSide = 224;
    static const QString kTitle;
    static const QString kShareLabel;
    static const QString kCodeLabel;

    AccessInvitationCard(std::shared_ptr<PersonalAccess> access, std::shared_ptr<ViewEnvironment> environment,
                         std::shared_ptr<ShareSheet> shareSheet, QWidget* parent = nullptr);
    ~AccessInvitationCard() override;

    bool foreground() const { return m_foreground; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void start();
    void tick();
    void refresh();
    void share();
    void rebuild();

    std::shared_ptr<PersonalAccess> m_access;
    std::shared_ptr<ViewEnvironment> m_environment;
    std::shared_ptr<ShareSheet> m_shareSheet;
    Subscription m_accessChanges;
    Timer m_poll;
    bool m_started = false;
    bool m_foreground = true;

    InvitationQrCode* m_code;
    ProgressSpinner* m_spinner;
    QPushButton* m_shareButton;
    QLabel* m_message;
};

}  // namespace quil
