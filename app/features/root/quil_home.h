#pragma once

#include "app/quil/ui/home/quil_home_state.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace quil {

class Container;

// The home screen: the main window's content while the user's access is usable. Made once by
// the root for the rest of the run; its state (`QuilHomeState`) keeps the timers, the motion
// rule, the error centre, the update offer and the openers of the pages above the home.
//
// Until the home's connection panel is drawn, the body shows what is true already: the app's
// name, the update slot ("home-update-slot", whose button "background-update-status" opens the
// update page) and the version footer ("app-version-footer"). Without a controller there is no
// state and the body shows the name and version alone.
class QuilHome final : public QWidget {
    Q_OBJECT
public:
    QuilHome(QuilHomeInputs inputs, QuilHomeServices services, QWidget* parent = nullptr);
    ~QuilHome() override;

    // The services of a run: the view environment, the clock, the preference store, the native
    // mode picker, the app's update page and a default support client from `container`.
    static QuilHomeServices servicesFrom(Container& container);
    // The inputs the root passes from the product's cells; a cell that can't be made gives none.
    static QuilHomeInputs inputsFrom(Container& container);
    // The updater's check as the home calls it; none without an updater.
    static QuilHomeInputs::CheckDesktopUpdate checkOf(std::shared_ptr<DesktopAppUpdates> updates);

    QuilHomeState* state() const { return m_state; }
    // The root's new inputs; see `QuilHomeState::setInputs`.
    void setInputs(QuilHomeInputs inputs);
    // The app's version once its information has loaded.
    void setAppVersion(const std::optional<QString>& version);
    // The footer's text; empty while no version is known.
    QString versionText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();

    QuilHomeInputs m_inputs;
    QuilHomeState* m_state = nullptr;
    QWidget* m_updateSlot;
    QPushButton* m_updateButton;
    QLabel* m_footer;
    bool m_backListening = false;
};

// The update slot's height: the caption's laid-out height at 12 px under `textScale` plus 16, at
// least 44. It keeps this height while empty, so the panel around it does not jump.
int homeUpdateSlotHeight(const QFont& ambient, double textScale);

}  // namespace quil
