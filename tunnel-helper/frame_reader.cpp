/*
 * Cuts the pushed bytes at line feeds and carries an unfinished tail in m_pending over to the next
 * push.
 */
#include "tunnel-helper/frame_reader.h"

#include "tunnel-helper/helper_error.h"

namespace quil::helper {

std::vector<std::string> FrameReader::push(std::string_view bytes) {
    std::vector<std::string> frames;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        // Checked before the append, so m_pending never outgrows the cap; a frame of exactly the
        // cap still passes.
        if (m_pending.size() + piece.size() > m_maxFrameBytes) {
            m_pending.clear();
            throw HelperError(HelperErrorKind::invalidRequest);
        }
        m_pending.append(piece);
        if (end == std::string_view::npos) {
            break;
        }
        frames.push_back(std::move(m_pending));
        m_pending.clear();
        bytes.remove_prefix(end + 1);
    }
    return frames;
}

}  // namespace quil::helper
