#pragma once

#include "app/core/async/stream.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace quil {

// The one base of the app's change-notifying state holders: controllers and page states keep
// their fields, change them through their own operations and call `notifyListeners` after each
// change. Code hears through `addListener`; widgets may also connect to `changed`. Used on the
// app's event loop only.
//
// A notification reaches the listeners present when it starts, in the order they were added: a
// listener added during a notification hears the next one, one removed during it is skipped. A
// listener that throws is reported to the uncaught-error handler and the others still run.
// Work that ends late may still notify after `dispose`: such notifications are dropped, while
// adding a listener (or connecting to `changed`) after `dispose` is a programming error.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ChangeNotifier(QObject* parent = nullptr);
    ~ChangeNotifier() override;

    // Hears every later notification until the subscription ends. A StateError after `dispose`.
    [[nodiscard]] Subscription addListener(std::function<void()> listener);
    bool hasListeners() const;
    bool isDisposed() const { return m_disposed; }

    // Ends every listening; runs `disposed` once. Later notifications go nowhere.
    void dispose();

Q_SIGNALS:
    // Emitted after the listeners of `addListener` have run. Slots connected here must not
    // throw: Qt would skip the slots after them.
    void changed();

protected:
    void notifyListeners();
    // Where a holder releases what it holds (timers, subscriptions), once, after the listeners
    // are gone.
    virtual void disposed() {}

    void connectNotify(const QMetaMethod& signal) override;

private:
    struct Entry {
        std::function<void()> listener;
    };

    std::vector<std::shared_ptr<Entry>> m_entries;
    bool m_disposed = false;
};

}  // namespace quil
