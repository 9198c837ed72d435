#pragma once

#include "app/nimbrelcore/grpc/hello_client.h"
#include "tests/support/scripted_call.h"

namespace quil::test {

// A HelloClient scripted like FakeCoreClient: answers an empty reply unless told otherwise.
class FakeHelloClient final : public HelloClient {
public:
    explicit FakeHelloClient(Scheduler* scheduler = nullptr) : helloScript(scheduler) {}

    QCoro::Task<hello::HelloResponse> sayHello(hello::HelloRequest request,
                                               CallOptions options) override {
        return helloScript.invoke(std::move(request), options);
    }

    ScriptedCall<hello::HelloRequest, hello::HelloResponse> helloScript;
};

}  // namespace quil::test
