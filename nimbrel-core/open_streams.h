#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace nimbrel {

// The server's open streams. They never end by themselves, so a server that closes ends them
// at once: its shutdown grace is then left to the unary calls really in flight, instead of
// being spent on streams that would only be cancelled when it runs out.
class OpenStreams {
public:
    using End = std::function<void()>;

    // nullopt once the streams are closed: the caller ends its stream itself, at once.
    std::optional<std::uint64_t> add(End end) {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return std::nullopt;
        const auto id = ++m_nextId;
        m_ends.emplace(id, std::move(end));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        m_ends.erase(id);
    }

    // Ends every open stream and refuses later ones. The ends run outside the lock, since a
    // stream that ends removes itself.
    void closeAll() {
        std::map<std::uint64_t, End> ends;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            ends.swap(m_ends);
        }
        for (const auto& [id, end] : ends)
            end();
    }

private:
    std::mutex m_mutex;
    bool m_closed = false;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, End> m_ends;
};

}  // namespace nimbrel
