#pragma once

#include <cstdint>
#include <memory>

namespace quil {

class CellNode;

// Keeps an auto-dispose cell from being disposed while held. Closing it (or destroying it) lets
// the container dispose of the cell once nothing else uses it. A link taken before a rebuild no
// longer counts after it. Move-only.
class [[nodiscard]] KeepAliveLink {
public:
    KeepAliveLink() = default;
    KeepAliveLink(std::weak_ptr<CellNode> node, std::uint64_t generation)
        : m_node(std::move(node)), m_generation(generation) {}
    KeepAliveLink(KeepAliveLink&&) noexcept = default;
    KeepAliveLink& operator=(KeepAliveLink&& other) noexcept;
    KeepAliveLink(const KeepAliveLink&) = delete;
    KeepAliveLink& operator=(const KeepAliveLink&) = delete;
    ~KeepAliveLink() { close(); }

    void close();

private:
    std::weak_ptr<CellNode> m_node;
    std::uint64_t m_generation = 0;
};

}  // namespace quil
