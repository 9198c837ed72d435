#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QScrollArea;
class QToolButton;

namespace quil {

class ViewEnvironment;

// The frame of the pages the home opens in its own look ("/speed", "/report"): a title bar with a
// back button that pops the page, and below it, on the home's background gradient, a scrolling
// column at most 620 wide centred at the top holding the page's body. The bar is 80 high when the
// text scale takes 18 points above 24, else 64. The bodies show the home state and follow its
// detail revision and the controller themselves, so that a typed text and the focus survive each
// change; the frame follows only the text scale.
class HomeDetailFrame final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMostContentWidth = 620;
    static constexpr int kTallBar = 80;
    static constexpr int kBar = 64;
    static constexpr double kTitleSize = 18.0;
    static constexpr auto kBackKey = "home-detail-back";
    static constexpr auto kTitleKey = "home-detail-title";
    static inline const QString kSpeedTitle = QStringLiteral("Проверка связи");
    static inline const QString kReportTitle = QStringLiteral("Сообщить о проблеме");

    // The frame takes `body`.
    HomeDetailFrame(const QString& title, QWidget* body, std::shared_ptr<ViewEnvironment> environment,
                    QWidget* parent = nullptr);
    ~HomeDetailFrame() override;

    // The bar's height for a text scale.
    static int barHeight(double textScale);

    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* titleBar() const { return m_bar; }
    QLabel* title() const { return m_title; }
    QToolButton* backButton() const { return m_back; }
    QWidget* body() const { return m_body; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fitBar();

    QWidget* m_body;
    std::shared_ptr<ViewEnvironment> m_environment;
    QWidget* m_bar;
    QToolButton* m_back;
    QLabel* m_title;
    QScrollArea* m_scroll;
};

}  // namespace quil
