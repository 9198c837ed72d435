/*
 * Demangles a type's name through the C++ ABI and falls back to the raw name on failure.
 */
#include "app/core/container/cell_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quil {

QString typeNameOf(const std::type_info& type) {
    int status = 0;
    // The demangled buffer is malloc'ed, so std::free must release it.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type.name());
}

}  // namespace quil
