#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quil::helper {

// Splits the socket's byte stream into line frames. Bytes are pushed as they arrive; a frame
// is returned once its line feed is seen. A frame that grows past the cap before its line feed
// is refused, so a client cannot make the helper buffer without bound.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}

    // Returns the frames completed by these bytes, without their line feeds. Throws
    // HelperError(invalidRequest) when a frame exceeds the cap; the reader is spent then.
    std::vector<std::string> push(std::string_view bytes);

private:
    std::size_t m_maxFrameBytes;
    std::string m_pending;
};

}  // namespace quil::helper
