#include "app/nimbrelcore/grpc/callback_queue_anchor.h"

#include "hello/hello.grpc.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>

namespace quil {

namespace {

struct Anchor {
    std::shared_ptr<grpc::Channel> channel;
};

Anchor* makeAnchor() {
    // Nothing listens on port 1 of the loopback interface, and the call's deadline has already
    // passed: it ends at once, but starting it made the channel take its share of the queue.
    auto* anchor =
        new Anchor{grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())};
    auto stub = hello::Hello::NewStub(anchor->channel);
    struct Call {
        grpc::ClientContext context;
        hello::HelloRequest request;
        hello::HelloResponse response;
    };
    auto call = std::make_shared<Call>();
    call->context.set_deadline(std::chrono::system_clock::now());
    stub->async()->SayHello(&call->context, &call->request, &call->response,
                            [call](grpc::Status) {});
    return anchor;
}

}  // namespace

void CallbackQueueAnchor::ensure() {
    // Deliberately never freed: the anchor must outlive every other channel, up to process exit.
    static Anchor* const anchor = makeAnchor();
    (void)anchor;
}

}  // namespace quil
