// Feeds arbitrary bytes to the link parser and the profile builder: neither may crash, and
// every profile the builder answers must pass the helper's policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel-core/link_parser.h"
#include "nimbrel-core/profile_builder.h"
#include "nimbrel-core/profile_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto outbound = nimbrel::LinkParser::parse(text)) {
        (void)outbound->dump();
    }
    if (auto profile = nimbrel::ProfileBuilder::build(text)) {
        if (!nimbrel::ProfilePolicy::admits(*profile))
            std::abort();
    }
    return 0;
}
