#pragma once

#include <nlohmann/json.hpp>

namespace quil::test {

// What the subscription layer makes of one case of the golden link corpus
// (tests/fixtures/link_rules/golden.json): the case as given, with "expected" replaced by the
// outcome of the rules it names (canonical link texts, identifiers, names, flags, decoded
// parts), or by the text of the refusal. The corpus holds the outcomes the rules gave before
// they were rewritten for speed; the rewrite must give the same.
//
// Kinds: "link" (the split of a link and its query), "codec" (percent, form and base64
// coding), "vless" (a main service link, with optional "transports"), "ss2022", "transport"
// (an alternative transport with its "id"), "external" (a link of another provider, with the
// node identifier in "namespace"), "body" (a whole service subscription from an API source).
nlohmann::ordered_json evaluateLinkCase(const nlohmann::ordered_json& item);

}  // namespace quil::test
