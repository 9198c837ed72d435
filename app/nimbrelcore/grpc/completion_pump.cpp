#include "app/nimbrelcore/grpc/completion_pump.h"

#include <pthread.h>

#include <thread>

namespace quil {

namespace {

struct Pump {
    grpc::CompletionQueue queue;
    std::thread thread;
};

Pump* startPump() {
    auto* pump = new Pump;
    pump->thread = std::thread([queue = &pump->queue] {
        ::pthread_setname_np(::pthread_self(), "core-rpc");
        void* tag = nullptr;
        bool ok = false;
        // Without a deadline the thread sleeps until an operation completes: no idle polling.
        while (queue->Next(&tag, &ok)) {
            static_cast<CompletionPump::Operation*>(tag)->complete(ok);
        }
    });
    pump->thread.detach();
    return pump;
}

}  // namespace

grpc::CompletionQueue* CompletionPump::queue() {
    // Deliberately never freed, nor its queue shut down: see the header.
    static Pump* const pump = startPump();
    return &pump->queue;
}

}  // namespace quil
