#pragma once

namespace quil {

// One visitor out of several lambdas, for std::visit over a variant's alternatives.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace quil
