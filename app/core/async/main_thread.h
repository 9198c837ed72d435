#pragma once

#include <functional>

namespace quil {

// Runs `job` later on the app's event loop thread, from any thread. Completions of gRPC, SQLite
// and curl work reach the app's code only through here, so app state has a single owner.
void postToMainThread(std::function<void()> job);

bool isMainThread();

// For the shutdown, once the event loop has stopped: runs the jobs posted so far and those they
// post in turn, until none is left or `mostRounds` passes have run (work that keeps posting must
// not hold the exit forever). True when none is left.
bool runPostedJobs(int mostRounds);

}  // namespace quil
