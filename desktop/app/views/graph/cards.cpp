#include "desktop/app/views/graph/cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/views/graph/graph_view.hpp"

namespace varlith::graph {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string first_line(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    auto line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}


}  // namespace

const GraphNode* first_model_node(const GraphView& v, const std::string& id) {
  if (!v.model) return nullptr;
  for (const auto& n : v.model->nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string elapsed_text(std::int64_t at_ms, std::int64_t now_ms) {
  if (at_ms <= 0) return "";
  if (now_ms < 0) now_ms = at_ms;
  std::int64_t d = now_ms - at_ms;
  std::int64_t s = std::max<std::int64_t>(0, d / 1000);
  if (d > 3'599'999) return fmt::format("{} h", s / 3600);
  if (d > 59'999) return fmt::format("{} min", s / 60);
  return fmt::format("{} s", s);
}

CardLines pane_card_lines(const GraphNode& n, const std::string* coordinator,
                          const std::function<const GraphNode*(const std::string&)>& model_node, bool roles) {
  CardLines c;
  if (!n.about.empty()) c.role_line = n.about;
  else if (n.adopted) c.role_line = "No role", c.role_is_placeholder = true;
  bool local_coordinator = n.machine.empty();
  if (!local_coordinator && coordinator) {
    const GraphNode* parent = model_node(*coordinator);
    local_coordinator = !parent || parent->machine.empty();
  }
  c.role_clickable = c.role_is_placeholder && roles && n.role == "worker" && local_coordinator && coordinator;
  if (n.briefState == "asked") c.brief_line = "Brief asked";
  else if (n.briefState == "answered")
    if (auto line = first_line(n.brief); !line.empty()) c.brief_line = "Brief: " + line;
  return c;
}

CardsMap build_graph_pane_cards(std::span<const GraphNode> nodes,
                                const std::unordered_map<std::string, std::string>& coordinators, const GraphView& v,
                                bool roles) {
  CardsMap out;
  const std::function<const GraphNode*(const std::string&)> model_node = [&](const std::string& id) {
    return first_model_node(v, id);
  };
  for (const auto& n : nodes) {
    if (n.kind != "pane") continue;
    auto coordinator = coordinators.find(n.id);
    const std::string* from = coordinator == coordinators.end() ? nullptr : &coordinator->second;
    out[n.id] = pane_card_lines(n, from, model_node, roles);
  }
  return out;
}

float own_height(const CardsMap& cards, const std::string& id) {
  auto c = cards.find(id);
  return own_height(c == cards.end() ? std::nullopt : std::optional<CardLines>(c->second));
}

float own_height(const std::optional<CardLines>& lines) {
  if (!lines) return kMinCardHeight;
  return 104 - (lines->role_line ? 0 : 15) - (lines->brief_line ? 0 : 15);
}

const std::optional<CardLines>* PagePlaces::lines_of(const std::string& id) const {
  auto at = kept_index.find(id);
  return at ? &cards[*at] : nullptr;
}

std::optional<float> PagePlaces::height_of(const std::string& id) const {
  auto at = kept_index.find(id);
  if (!at) return std::nullopt;
  return height[*at];
}

RowHeights row_heights(std::span<const GraphNode> nodes, const Layout& layout, const CardsMap& cards) {
  RowHeights rows;
  for (const auto& n : nodes) {
    auto at = layout.find(n.id);
    if (at == layout.end()) continue;
    auto [row, fresh] = rows.try_emplace(at->second.depth, kMinCardHeight);
    row->second = std::max(row->second, own_height(cards, n.id));
  }
  return rows;
}

float node_height(const Layout& layout, const RowHeights& rows, const CardsMap& cards, const std::string& id) {
  if (auto at = layout.find(id); at != layout.end())
    if (auto row = rows.find(at->second.depth); row != rows.end()) return row->second;
  return own_height(cards, id);
}

bool places_card_alike(const GraphNode& a, const GraphNode& b) {
  return a.id == b.id && a.kind == b.kind && a.role == b.role && a.adopted == b.adopted && a.about == b.about &&
         a.brief == b.brief && a.briefState == b.briefState && a.machine == b.machine && a.parent == b.parent &&
         a.session == b.session && a.window == b.window;
}

std::string role_prefix(const GraphNode& n) {
  if (n.role == "lead") return "lead · ";
  if (n.role == "worker") return n.done ? "✓ " : "worker · ";
  if (n.role == "teammate") return n.kind == "pane" ? "teammate · " : "";
  if (n.role == "coordinator") return "coordinator · ";
  return "";
}

std::string node_session_label(const GraphView& v, const std::string& id) {
  if (auto it = v.node_sessions.find(id); it != v.node_sessions.end()) return it->second;
  if (const GraphNode* n = first_model_node(v, id); n && !n->session.empty()) return n->session;
  return v.session_name;
}

std::string node_display_label(const GraphView& v, const std::string& id) {
  if (const GraphNode* n = first_model_node(v, id)) return n->label.empty() ? id : n->label;
  if (split_machine_pane(id).machine) return display_name_of(id);
  return id;
}

std::string kind_line(const GraphNode& n, const GraphView& v) {
  if (n.kind == "subagent") return "subagent · " + n.agent;
  if (n.kind == "teammate") return "teammate (in-process)";
  if (n.kind != "pane") return n.kind;
  std::string line = fmt::format("{} · window {}", n.agent, n.window.value_or(0));
  if (!n.machine_name.empty()) return n.session + " · " + line;
  if (v.session_name.empty()) return node_session_label(v, n.id) + " · " + line;
  return line;
}

}  // namespace varlith::graph
