#include "desktop/core/records/graph.hpp"

namespace varlith::core::json {

// The value is kept whole first (malformed JSON fails with the reader's own
// error), then tried as null, as a text, as a TeamLead, in that order; the
// alternatives' own errors are dropped.
Status Traits<graph::NodeTeam>::read(Reader& r, graph::NodeTeam& out) {
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  std::size_t start = r.index();
  if (auto st = r.check_value(); !st) return st;
  std::string_view kept = r.input().substr(start, r.index() - start);
  if (c == 'n') {
    out.v = std::monostate{};
    return {};
  }
  if (c == '"') {
    Reader sub(kept, true);
    sub.eat();
    auto s = sub.parse_str();
    if (s) {
      out.v = std::string(*s);
      return {};
    }
  }
  Reader sub(kept, true);
  graph::TeamLead lead;
  if (Traits<graph::TeamLead>::read(sub, lead)) {
    out.v = std::move(lead);
    return {};
  }
  return fail(custom("data did not match any variant of untagged enum NodeTeam"));
}

void Traits<graph::NodeTeam>::write(std::string& out, const graph::NodeTeam& v) {
  if (auto* n = v.name())
    write_string(out, *n);
  else if (auto* l = v.lead())
    json::write(out, *l);
  else
    out += "null";
}

}  // namespace varlith::core::json

namespace varlith::core::graph {

json::Result<StateMap> decode_graph_state_map(std::string_view text) { return json::parse<StateMap>(text); }

}  // namespace varlith::core::graph
