#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quil {

class QuilHomeState;

namespace home_detail {
class Notice;
}

// The problem report's body, one card: the current mode, the site check's button, the
// description field over the home state's draft (5 to 8 lines, at most 300 characters with a
// counter), the send button, the notice and the sent line. Shows the home state and rebuilds on
// its detail revision and on the controller; the page frame around it is the home's.
class HomeReportPage final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kObjectName = "home-report";
    static constexpr int kMinLines = 5;
    static constexpr int kMaxLines = 8;

    explicit HomeReportPage(QuilHomeState& state, QWidget* parent = nullptr);
    ~HomeReportPage() override;

    QLabel* modeName() const { return m_mode; }
    QPushButton* siteCheckButton() const { return m_siteCheck; }
    QPlainTextEdit* descriptionField() const { return m_field; }
    QLabel* counter() const { return m_counter; }
    QPushButton* sendButton() const { return m_send; }
    home_detail::Notice* notice() const { return m_notice; }
    QLabel* sentLine() const { return m_sent; }

private:
    void render();
    void edited();
    void fitField();

    QPointer<QuilHomeState> m_state;
    QLabel* m_mode;
    QPushButton* m_siteCheck;
    QPlainTextEdit* m_field;
    QLabel* m_counter;
    QPushButton* m_send;
    home_detail::Notice* m_notice;
    QLabel* m_sent;
    int m_fieldChrome = 0;
};

// The body of the "/report" page over the home's state.
QWidget* makeReportBody(QuilHomeState& state, QWidget* parent = nullptr);

}  // namespace quil
