/*
 * Builds the greeting and awaits the virtual sayHello under the given deadline, discarding the
 * reply and letting exceptions through.
 */
#include "app/nimbrelcore/grpc/hello_client.h"

#include <string>

namespace quil {

QCoro::Task<void> HelloClient::hello(Duration deadline) {
    hello::HelloRequest request;
    request.set_name(std::string(kHelloName));
    co_await sayHello(std::move(request), CallOptions::withDeadline(deadline));
}

}  // namespace quil
