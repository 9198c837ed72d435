#pragma once

#include <functional>

namespace quil {

// Runs `job` later on the app's event loop thread, from any thread. Completions of gRPC, SQLite
// and curl work reach the app's code only through here, so app state has a single owner.
void postToMainThread(std::function<void()> job);

bool isMainThread();

}  // namespace quil
