#pragma once

#include "app/core/time/clock.h"
#include "app/nimbrelcore/grpc/call_options.h"

#include "hello/hello.pb.h"

#include <qcoro/qcorotask.h>

#include <string_view>

namespace quil {

// The client of the core's `hello.Hello` service, used as the liveness check of a channel.
class HelloClient {
public:
    // The name the app always greets the core with.
    static constexpr std::string_view kHelloName = "Quilmar";

    virtual ~HelloClient() = default;

    virtual QCoro::Task<hello::HelloResponse> sayHello(hello::HelloRequest request,
                                                       CallOptions options) = 0;

    // Says hello as the app does and succeeds when the core answered within `deadline`; the
    // reply's text means nothing to the app. Throws GrpcError.
    QCoro::Task<void> hello(Duration deadline);
};

}  // namespace quil
