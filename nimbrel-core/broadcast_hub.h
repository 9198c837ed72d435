#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace nimbrel {

enum class Replay { Latest, None };

// Hands every published value to each subscriber; with Replay::Latest a new subscriber first
// gets the last published value, and nothing published later overtakes it. Callbacks run on
// the publishing thread, one value at a time; they must not block or publish. A listener may
// still run once for a value whose publication overlapped its unsubscribe.
template <typename T>
class BroadcastHub {
public:
    using Listener = std::function<void(const T&)>;

    explicit BroadcastHub(Replay replay) : m_replay(replay) {}

    // The returned id stays valid until unsubscribe; the listener may run until then.
    std::uint64_t subscribe(Listener listener) {
        std::lock_guard order(m_deliveryMutex);
        std::optional<T> latest;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_nextId;
            m_listeners.emplace(id, listener);
            if (m_replay == Replay::Latest)
                latest = m_latest;
        }
        if (latest)
            listener(*latest);
        return id;
    }

    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        m_listeners.erase(id);
    }

    void publish(const T& value) {
        std::lock_guard order(m_deliveryMutex);
        std::map<std::uint64_t, Listener> listeners;
        {
            std::lock_guard lock(m_mutex);
            if (m_replay == Replay::Latest)
                m_latest = value;
            listeners = m_listeners;
        }
        for (const auto& [id, listener] : listeners)
            listener(value);
    }

    std::optional<T> latest() const {
        std::lock_guard lock(m_mutex);
        return m_latest;
    }

private:
    const Replay m_replay;
    std::mutex m_deliveryMutex;
    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, Listener> m_listeners;
    std::optional<T> m_latest;
};

}  // namespace nimbrel
