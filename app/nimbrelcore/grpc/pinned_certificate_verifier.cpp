/*
 * Adapts gRPC's verification request to the certificate rule and turns its yes or no into a
 * status.
 */
#include "app/nimbrelcore/grpc/pinned_certificate_verifier.h"

#include <chrono>

namespace quil {

namespace {

// Copies nothing: the view is valid only as long as the request's own text.
std::string_view view(grpc::string_ref text) {
    return std::string_view(text.data(), text.size());
}

}  // namespace

PinnedCertificateVerifier::PinnedCertificateVerifier(
    std::shared_ptr<const ServerCertificateRule> rule)
    : m_rule(std::move(rule)) {}

bool PinnedCertificateVerifier::Verify(
    grpc::experimental::TlsCustomVerificationCheckRequest* request,
    std::function<void(grpc::Status)> /*callback*/, grpc::Status* syncStatus) {
    // The clock is read at each verification, so a certificate that expires during the run is
    // judged by the current time.
    const bool accepted =
        m_rule->accepts(view(request->target_name()), view(request->peer_cert()),
                        view(request->peer_cert_full_chain()), std::chrono::system_clock::now());
    *syncStatus =
        accepted ? grpc::Status::OK
                 : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "server certificate refused");
    // True tells gRPC that the decision is already in `syncStatus`, which is why the callback is
    // not used.
    return true;
}

void PinnedCertificateVerifier::Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) {
    // Every decision is made synchronously inside Verify; nothing is ever pending.
}

}  // namespace quil
