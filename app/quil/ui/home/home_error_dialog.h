#pragma once

#include "app/core/events/home_error_entry.h"
#include "app/features/dialogs/dialog_view.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <memory>

class QLabel;
class QVBoxLayout;

namespace quil {

class HomeErrorCenter;
class RootNavigator;

// An entry's status line: its local time as "DD.MM · HH:mm", then "Актуально" while it is live,
// "Обновлено" once a newer entry of its source replaced it, "Устранено" once it ended otherwise.
QString homeErrorStatusLine(const HomeErrorEntry& entry);

// One entry of the list: title, message and status line on a card outlined in the accent while
// the problem is live. Key "home-error-entry-" and the entry's id.
class HomeErrorEntryCard final : public QWidget {
    Q_OBJECT
public:
    explicit HomeErrorEntryCard(const HomeErrorEntry& entry, QWidget* parent = nullptr);

    const HomeErrorEntry& entry() const { return m_entry; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HomeErrorEntry m_entry;
};

// The home's problem list, live and ended entries newest first, as a dialog ("home-error-dialog")
// with one button "Закрыть" ("home-error-close"). Built again on every change of the centre
// while open, so entries that arrive appear at once; remembers every entry it has shown.
class HomeErrorDialog final : public DialogView {
    Q_OBJECT
public:
    explicit HomeErrorDialog(std::shared_ptr<HomeErrorCenter> center, QWidget* parent = nullptr);
    ~HomeErrorDialog() override;

    // Every entry shown since the dialog opened.
    const QSet<int>& displayed() const { return *m_displayed; }
    std::shared_ptr<QSet<int>> displayedHandle() const { return m_displayed; }

private:
    void build();

    std::shared_ptr<HomeErrorCenter> m_center;
    std::shared_ptr<QSet<int>> m_displayed = std::make_shared<QSet<int>>();
    QLabel* m_lead;
    QVBoxLayout* m_entries;
    QMetaObject::Connection m_listening;
};

// Shows the dialog on `navigator` and completes once it has closed (by its button or dismissed)
// and every entry it showed has been marked seen; they are marked also when showing it failed,
// whose failure is then passed on.
QCoro::Task<void> showHomeErrorDialog(RootNavigator* navigator, std::shared_ptr<HomeErrorCenter> center);

}  // namespace quil
