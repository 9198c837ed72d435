#pragma once

#include <expected>

namespace quil {

// The value of a result that carries no value.
struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};
inline constexpr Unit unit{};

// The either-style result of the general layers: a failure (left) or a value (right).
template <typename T, typename F>
using Result = std::expected<T, F>;

template <typename F>
using Failed = std::unexpected<F>;

}  // namespace quil
