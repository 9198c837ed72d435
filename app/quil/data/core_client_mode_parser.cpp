/*
 * Sends a link to the core's Parse call and returns the configuration text, replacing failures
 * with exceptions worded here. The awaited call only captures its failure; the translation follows
 * by type, and a reply that did arrive still has to carry an OK response code.
 */
#include "app/quil/data/core_client_mode_parser.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/core_client.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <chrono>

namespace quil {

namespace {

constexpr auto kParseDeadline = std::chrono::seconds(10);
const QString kLate = QStringLiteral("VPN configuration service did not respond in time");
const QString kFailed = QStringLiteral("Failed to prepare VPN mode");
const QString kRefused = QStringLiteral("Mode preparation failed");

}  // namespace

CoreClientModeParser::CoreClientModeParser(std::shared_ptr<CoreClient> client) : m_client(std::move(client)) {}

QCoro::Task<QString> CoreClientModeParser::parseModeConfiguration(QString link) {
    // A shared copy keeps the client alive if this parser is destroyed during the wait.
    auto client = m_client;
    ncore::ParseRequest request;
    request.set_content(link.toStdString());
    request.set_debug(false);
    ErrorPtr failure;
    ncore::ParseResponse response;
    try {
        response = co_await client->parse(std::move(request), CallOptions::withDeadline(kParseDeadline));
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        // The core's own message may quote the link, which carries credentials.
        if (const auto* grpc = failure.as<GrpcError>()) {
            // gRPC defines the codes 0 to 16, so a stray 42 is passed on as unknown; the late
            // wording belongs to the deadline code alone.
            const int code = grpc->code() >= 0 && grpc->code() <= 16 ? grpc->code() : GrpcError::kUnknown;
            throw GrpcError(code, code == GrpcError::kDeadlineExceeded ? kLate : kFailed);
        }
        if (failure.as<TimeoutException>() != nullptr) {
            throw TimeoutException(kLate);
        }
        if (failure.as<FormatException>() != nullptr) {
            throw FormatException(kRefused);
        }
        throw StateError(kFailed, failure);
    }
    if (response.responsecode() != ncommon::OK) {
        throw FormatException(kRefused);
    }
    co_return QString::fromStdString(response.content());
}

}  // namespace quil
