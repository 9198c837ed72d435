#pragma once

namespace quil {

// Keeps gRPC's shared callback completion queue alive for the whole process. gRPC 1.51 makes that
// queue with the first channel that runs a callback call and tears it down, joining its threads,
// when the last such channel goes; a channel released while one of those threads is still
// finishing a callback makes the teardown free the queue twice and crash. One channel that is
// never released keeps the count above zero, so the teardown never happens.
class CallbackQueueAnchor {
public:
    // Makes the anchor once per process; safe from any thread.
    static void ensure();
};

}  // namespace quil
