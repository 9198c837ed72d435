#pragma once

#include "app/quil/domain/diagnostics.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace quil {

class QuilHomeState;

namespace home_detail {
class Notice;
}

// The speed dial with its two big numbers and the unit over it: a square as wide as it may be, at
// most 390 px, centred in its width.
class SpeedDialView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMostSide = 390;

    explicit SpeedDialView(QWidget* parent = nullptr);
    void setReading(const SpeedReading& reading);
    // The dial's side at the widget's width.
    int side() const;
    QString downloadText() const;
    QString uploadText() const;
    QLabel* unitLabel() const { return m_unit; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Number;
    void place();

    SpeedReading m_reading;
    Number* m_download;
    Number* m_upload;
    QLabel* m_unit;
};

// The connection check's body: the card with the status line, the dial, the server's latency
// and the start/stop button, the notice when the connection changed during the measurement, and
// the site check's button. Shows the home state's reading and rebuilds on its detail revision
// and on the controller; the page frame around it is the home's.
class HomeSpeedPage final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kObjectName = "home-speed";

    explicit HomeSpeedPage(QuilHomeState& state, QWidget* parent = nullptr);

    // "Готов к проверке", "Проверяем отклик…", … for each phase.
    static QString phaseText(CheckPhase phase);

    QLabel* statusLine() const { return m_status; }
    SpeedDialView* dial() const { return m_dial; }
    QLabel* latencyValue() const { return m_latency; }
    QPushButton* mainButton() const { return m_main; }
    home_detail::Notice* routeNotice() const { return m_notice; }
    QPushButton* siteCheckButton() const { return m_siteCheck; }

private:
    void render();
    void mainPressed();

    QPointer<QuilHomeState> m_state;
    QLabel* m_status;
    SpeedDialView* m_dial;
    QLabel* m_latency;
    QPushButton* m_main;
    home_detail::Notice* m_notice;
    QPushButton* m_siteCheck;
};

// The body of the "/speed" page over the home's state.
QWidget* makeSpeedBody(QuilHomeState& state, QWidget* parent = nullptr);

}  // namespace quil
