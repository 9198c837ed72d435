#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QStackedLayout;

namespace quil {

class DialogView;
class ModalBarrier;

// The app's one navigator: a stack of pages with the home at the bottom, and dialogs over the
// top page behind a barrier. Every page is shown inside the update and permission gates.
class RootNavigator final : public QWidget {
    Q_OBJECT
public:
    explicit RootNavigator(QWidget* parent = nullptr);
    ~RootNavigator() override;

    // Replaces the home page (the navigator takes it); pages above it stay.
    void setHome(QWidget* home);
    void push(QWidget* page);
    // Removes the top page; the home stays.
    void pop();
    // Shows `dialog` over everything (the navigator takes it); `closed` gets its result once it
    // closes, after which it is gone.
    void pushDialog(DialogView* dialog, std::function<void(QVariant)> closed);

    int pageCount() const;
    std::vector<DialogView*> dialogs() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* wrap(QWidget* page);

    QStackedLayout* m_pages;
    std::vector<QPointer<ModalBarrier>> m_barriers;
};

}  // namespace quil
