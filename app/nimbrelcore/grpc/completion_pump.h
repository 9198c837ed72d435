#pragma once

#include <grpcpp/completion_queue.h>

namespace quil {

// The one completion queue every core call of the app runs on, and the one thread that drains
// it. The thread sleeps in the queue until an operation of a call completes: an idle app, even
// with its streams open, leaves it asleep. (gRPC's callback API would instead run its own shared
// queue, whose threads wake several times a second whether or not anything happens.)
//
// Made on first use and kept for the whole process: calls may still complete while the process
// ends, and their operations must find the queue and its thread.
class CompletionPump {
public:
    // What a call hands the queue as the tag of one operation. `complete` runs on the pump's
    // thread, once, when gRPC is done with the operation; `ok` is gRPC's verdict on it. It must
    // return soon: every call of the app shares the thread.
    class Operation {
    public:
        virtual void complete(bool ok) = 0;

    protected:
        ~Operation() = default;
    };

    // The queue to start calls on; starts the pump on first use; safe from any thread.
    static grpc::CompletionQueue* queue();
};

}  // namespace quil
