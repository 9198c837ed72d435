#include "app/utils/bounded_json.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Thrown from the decoder's callback to stop it at the first refused container or key.
struct Refused {};

}  // namespace

std::optional<Json> parseBoundedJson(std::string_view text, int maxDepth) {
    std::vector<std::unordered_set<std::string>> keys;
    const Json::parser_callback_t check = [&keys, maxDepth](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys.emplace_back();
            [[fallthrough]];
        case Json::parse_event_t::array_start:
            // `depth` counts the containers around this one.
            if (depth >= maxDepth) {
                throw Refused{};
            }
            break;
        case Json::parse_event_t::key:
            if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) {
                throw Refused{};
            }
            break;
        case Json::parse_event_t::object_end:
            keys.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text, check);
    } catch (const Refused&) {
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

}  // namespace quil
