/*
 * Settles a client's TLS check on the spot by asking the shared registry about the presented
 * certificate and turning the answer into a gRPC status.
 */
#include "nimbrel-core/registered_client_verifier.h"

#include <string_view>

#include "nimbrel-core/client_registry.h"

namespace nimbrel {

RegisteredClientVerifier::RegisteredClientVerifier(std::shared_ptr<const ClientRegistry> registry)
    : m_registry(std::move(registry)) {}

bool RegisteredClientVerifier::Verify(
    grpc::experimental::TlsCustomVerificationCheckRequest* request,
    std::function<void(grpc::Status)>, grpc::Status* syncStatus) {
    const auto presented = request->peer_cert();
    if (m_registry->accepts(std::string_view(presented.data(), presented.size()))) {
        *syncStatus = grpc::Status::OK;
    } else {
        *syncStatus = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "client not registered");
    }
    // True tells gRPC that the verdict is already in `syncStatus`, so the callback stays unused
    // and Cancel has nothing to stop.
    return true;
}

void RegisteredClientVerifier::Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) {}

}  // namespace nimbrel
