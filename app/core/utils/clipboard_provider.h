#pragma once

#include "app/core/container/provider.h"
#include "app/core/utils/clipboard.h"

#include <memory>

namespace quil {

// The clipboard the app reads and writes; tests put a recording one in its place.
inline const Provider<std::shared_ptr<Clipboard>> clipboardProvider{
    "clipboardProvider", [](CellRef) -> std::shared_ptr<Clipboard> { return std::make_shared<QtClipboard>(); }};

}  // namespace quil
