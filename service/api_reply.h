#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Request;
class Response;
}  // namespace httplib

namespace quil::service {

using Json = nlohmann::ordered_json;

// Every JSON answer stays below the app's 16 KiB reply cap.
inline constexpr std::size_t kJsonReplyLimit = 16384;
inline constexpr std::size_t kJsonBodyLimit = 16 * 1024;
// Nesting deeper than this is refused on arrival: writing or walking such a value would recurse
// once per level on a listener thread.
inline constexpr int kJsonDepthLimit = 32;

// A refusal: the status and the key of {"error": key}.
struct ApiError {
    int status;
    std::string key;
};

namespace api {

// Larger replies than `limit` are a fault of ours and answer 500 instead.
void replyJson(httplib::Response& response, int status, const Json& body, std::size_t limit = kJsonReplyLimit);
void replyError(httplib::Response& response, const ApiError& error);
void replyText(httplib::Response& response, std::string body);

// Strict UTF-8 JSON text nested at most `maxDepth` levels below its root; else a discarded value.
Json parseBounded(std::string_view text, int maxDepth = kJsonDepthLimit);

// The body as a JSON object: typed "application/json" (parameters allowed), at most `limit`
// bytes, strict UTF-8 JSON within the depth limit. Refusals: 415 "unsupported_media_type", 413 "payload_too_large",
// 400 "invalid_request".
[[nodiscard]] std::expected<Json, ApiError> jsonObject(const httplib::Request& request, std::size_t limit);

// The credential of "authorization: Bearer <credential>", or nothing.
std::optional<std::string> bearer(const httplib::Request& request);

// The media type of a Content-Type value: lower-cased, without parameters and spaces.
std::string mediaType(std::string_view contentType);

}  // namespace api

}  // namespace quil::service
