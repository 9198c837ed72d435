#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quil {

namespace update_page {
class ChevronRow;
class TitleBar;
}  // namespace update_page

// What the update page shows and what its controls do.
struct QuilUpdatePageInputs {
    // The offered version; "" gives the generic title.
    QString version;
    QString notes;
    bool canGoBack = false;
    std::optional<std::int64_t> bytes;
    // The line above the buttons, and the error line under the summary.
    std::optional<QString> stageText;
    std::optional<QString> errorText;
    // The bar's value; none gives a running bar without one.
    std::optional<double> progress;
    bool showProgress = false;
    // The main button; none hides it.
    std::optional<QString> actionLabel;
    // None shows the main button disabled.
    std::function<void()> onAction;
    // None hides the cancel button.
    std::function<void()> onCancel;
    // Runs as the user opens the notes page.
    std::function<void()> onDetails;
};

// The update page's view: it holds no state of its own and lays out what it is handed. Under the
// centred title "Обновление", a scrolling column at most 680 wide (version, size, summary, the
// "Подробнее" row that pushes the notes page, the error line) and a bottom panel (stage line,
// progress bar, main button, "Отменить загрузку"). The back button pops its navigator.
class QuilUpdatePage final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kDetailsRoute = "/update/details";

    explicit QuilUpdatePage(QWidget* parent = nullptr);

    // Shows `inputs`; widgets keep their focus and only changed lines are announced.
    void setInputs(QuilUpdatePageInputs inputs);
    const QuilUpdatePageInputs& inputs() const { return m_inputs; }

    // "Версия " and the version's display form, or "Обновление приложения" without a version.
    static QString title(const QString& version);
    // The size in whole megabytes (1,000,000 bytes, halves up) and " МБ"; none without a size.
    static std::optional<QString> sizeLine(std::optional<std::int64_t> bytes);

Q_SIGNALS:
    // The stage or error line took a new text and was announced to assistive technology.
    void announced(QLabel* line);

private:
    // Shows `text` on `label`, hides it without one; a new text is announced.
    void showLine(QLabel* label, const std::optional<QString>& text);
    void openDetails();

    QuilUpdatePageInputs m_inputs;
    update_page::TitleBar* m_bar;
    QLabel* m_title = nullptr;
    QLabel* m_size = nullptr;
    QLabel* m_summary = nullptr;
    QWidget* m_details = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_stage = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_action = nullptr;
    QPushButton* m_cancel = nullptr;
};

}  // namespace quil
