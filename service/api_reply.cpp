/*
 * Writes JSON, error and text replies, and reads request bodies and bearer credentials within
 * fixed limits, keeping no state. Errors go out through replyJson, so they share its size check
 * and headers. On the way in, jsonObject tests the media type, then the size, and only then
 * parses, so an oversized body is never parsed.
 */
#include "service/api_reply.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace quil::service::api {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

void replyJson(httplib::Response& response, int status, const Json& body, std::size_t limit) {
    std::string text = body.dump();
    // The limit itself is already too large: with the default, 16383 bytes pass and 16384 do not.
    if (text.size() >= limit) {
        // A reply the app would refuse is a fault of ours; say so rather than send it.
        status = 500;
        text = Json{{"error", "internal_error"}}.dump();
    }
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(text, "application/json");
}

void replyError(httplib::Response& response, const ApiError& error) {
    replyJson(response, error.status, Json{{"error", error.key}});
}

void replyText(httplib::Response& response, std::string body) {
    response.status = 200;
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(body), "text/plain; charset=utf-8");
}

std::string mediaType(std::string_view contentType) {
    // Without a semicolon, find returns npos and substr takes the whole value. " Application/JSON
    // ; charset=utf-8" ends up as "application/json".
    const std::string_view type = trimmed(contentType.substr(0, contentType.find(';')));
    std::string lower(type);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

Json parseBounded(std::string_view text, int maxDepth) {
    struct TooDeep {};
    try {
        // nlohmann's parser itself keeps its own stack, so only what is built later recurses.
        return Json::parse(
            text,
            [maxDepth](int depth, Json::parse_event_t, Json&) {
                // The root opens at depth 0. Throwing ends the parse at once, whereas returning
                // false would only drop the value and read on.
                if (depth > maxDepth) {
                    throw TooDeep{};
                }
                return true;
            },
            false);
    } catch (const TooDeep&) {
        // Callers see the same discarded value as for malformed text, so one is_discarded test
        // covers both.
        return Json(Json::value_t::discarded);
    }
}

std::expected<Json, ApiError> jsonObject(const httplib::Request& request, std::size_t limit) {
    if (mediaType(request.get_header_value("Content-Type")) != "application/json") {
        return std::unexpected(ApiError{415, "unsupported_media_type"});
    }
    if (request.body.size() > limit) {
        return std::unexpected(ApiError{413, "payload_too_large"});
    }
    // nlohmann's parser refuses malformed UTF-8 inside strings and anything after the value.
    Json body = parseBounded(request.body);
    if (body.is_discarded() || !body.is_object()) {
        return std::unexpected(ApiError{400, "invalid_request"});
    }
    return body;
}

std::optional<std::string> bearer(const httplib::Request& request) {
    // A repeated header is refused too, as it would leave open which credential counts.
    if (request.get_header_value_count("Authorization") != 1) {
        return std::nullopt;
    }
    const std::string value = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme with its space is 7 characters, so a value needs at least 8 and an empty
    // credential is refused.
    if (value.size() <= kScheme.size() || value.compare(0, kScheme.size(), kScheme) != 0) {
        return std::nullopt;
    }
    return value.substr(kScheme.size());
}

}  // namespace quil::service::api
