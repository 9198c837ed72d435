// Arbitrary socket bytes through the frame splitter and the request conversion: nothing may
// crash, and every frame is either a call or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel-helper/frame_reader.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quil::helper;
    // A small cap so that the over-long path is reached as often as the normal one.
    FrameReader reader(4096);
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        // Split the input in two pushes to exercise frames that cross reads.
        const auto half = bytes.size() / 2;
        for (auto part : {bytes.substr(0, half), bytes.substr(half)}) {
            for (const auto& frame : reader.push(part)) {
                try {
                    const auto request = HelperProtocol::parseRequest(frame);
                    if (request.method == HelperMethod::prepare) {
                        (void)HelperProtocol::encodeBase64(request.config);
                    }
                } catch (const HelperError&) {
                }
            }
        }
    } catch (const HelperError&) {
    }
    return 0;
}
