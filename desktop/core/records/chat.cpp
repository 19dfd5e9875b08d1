/*
 * Reads a hunk's lines, taking a JSON null as an empty list.
 */
#include "desktop/core/records/chat.hpp"

namespace varlith::core::chat {

json::Status read_hunk_lines(json::Reader& r, std::vector<std::string>& out) {
  if (r.peek_ws() == 'n') {
    r.eat();
    out.clear();
    // The n is already eaten, so only the rest of null is left to match.
    return r.parse_ident("ull");
  }
  return json::read(r, out);
}

}  // namespace varlith::core::chat
