/*
 * Keeps a list of callbacks, runs them in turn and then emits a Qt signal, until a one-way flag
 * ends all notification. A callback may change the list, dispose of the holder or destroy it in
 * mid-round, so each round walks a copy and checks the live state before every call.
 */
#include "app/core/state/change_notifier.h"

#include "app/core/async/spawn.h"

#include <QMetaMethod>
#include <QPointer>

#include <algorithm>

namespace quil {

namespace {

StateError usedAfterDispose(const QObject& holder) {
    return StateError(QStringLiteral("a listener was added to %1 after it was disposed")
                          .arg(QString::fromLatin1(holder.metaObject()->className())));
}

}  // namespace

ChangeNotifier::ChangeNotifier(QObject* parent) : QObject(parent) {}

ChangeNotifier::~ChangeNotifier() = default;

Subscription ChangeNotifier::addListener(std::function<void()> listener) {
    if (m_disposed) {
        throw usedAfterDispose(*this);
    }
    // The shared pointer gives each registration an identity: the same function added twice makes
    // two entries, and cancelling one leaves the other.
    auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
    m_entries.push_back(entry);
    auto state = std::make_shared<Subscription::State>();
    // Both captures are weak, so a subscription may outlive the holder, and cancelling after
    // `dispose` finds no entry and does nothing.
    QPointer<ChangeNotifier> holder(this);
    std::weak_ptr<Entry> weakEntry = entry;
    state->cancel = [holder, weakEntry]() {
        if (auto live = weakEntry.lock(); live && holder) {
            std::erase(holder->m_entries, live);
        }
    };
    return Subscription(std::move(state));
}

bool ChangeNotifier::hasListeners() const {
    return !m_entries.empty() || isSignalConnected(QMetaMethod::fromSignal(&ChangeNotifier::changed));
}

void ChangeNotifier::dispose() {
    if (m_disposed) {
        return;
    }
    // Set before the clean-up, so a nested call returns early and the `disposed` hook runs once.
    m_disposed = true;
    m_entries.clear();
    disconnect(this, &ChangeNotifier::changed, nullptr, nullptr);
    disposed();
}

void ChangeNotifier::notifyListeners() {
    if (m_disposed) {
        return;
    }
    // A listener may dispose of the holder, or even destroy it; the copy keeps each listener's
    // own function alive while it runs.
    QPointer<ChangeNotifier> self(this);
    const auto entries = m_entries;
    for (const auto& entry : entries) {
        // `self` is tested first because m_disposed cannot be read once the holder is destroyed.
        if (!self || m_disposed) {
            return;
        }
        // With A, B and C listening, if A cancels B, then B is still in the copy but no longer in
        // m_entries, so the round goes on to C.
        if (std::find(m_entries.begin(), m_entries.end(), entry) == m_entries.end()) {
            continue;
        }
        try {
            entry->listener();
        } catch (...) {
            reportUncaughtError(ErrorPtr::current());
        }
    }
    if (!self || m_disposed) {
        return;
    }
    try {
        Q_EMIT changed();
    } catch (...) {
        reportUncaughtError(ErrorPtr::current());
    }
}

void ChangeNotifier::connectNotify(const QMetaMethod& signal) {
    if (m_disposed && signal == QMetaMethod::fromSignal(&ChangeNotifier::changed)) {
        // Qt is inside connect here, so the error is reported rather than thrown through it.
        reportUncaughtError(ErrorPtr::make(usedAfterDispose(*this)));
    }
}

}  // namespace quil
