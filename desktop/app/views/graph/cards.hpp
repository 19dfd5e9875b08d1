#pragma once
// What a card of the graph says beside its node's own fields: the role and
// brief lines of a pane's card, its height, the title's role prefix, the
// kind line, and an agent's age.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/saved_layout.hpp"

namespace varlith::graph {

struct GraphView;

// The model's first node of the id; none without a model or such a node.
const GraphNode* first_model_node(const GraphView& v, const std::string& id);
// The system clock in Unix milliseconds.
std::int64_t wall_now_ms();

// "{} s", "{} min" or "{} h" since the time; empty for 0 or less.
std::string elapsed_text(std::int64_t at_ms, std::int64_t now_ms);

struct CardLines {
  std::optional<std::string> role_line;
  bool role_is_placeholder = false;
  bool role_clickable = false;
  std::optional<std::string> brief_line;
};
using CardsMap = std::unordered_map<std::string, CardLines>;
// The lines of a pane node's card, whose coordinator (of the last "orch"
// edge into it) is `coordinator`, if any; `model_node` finds the model's
// first node of an id.
CardLines pane_card_lines(const GraphNode& n, const std::string* coordinator,
                          const std::function<const GraphNode*(const std::string&)>& model_node, bool roles);
// One entry per pane node; `roles` when the machine takes roles.
CardsMap build_graph_pane_cards(std::span<const GraphNode> nodes,
                                const std::unordered_map<std::string, std::string>& coordinators, const GraphView& v,
                                bool roles);
// 104 less 15 for each of the role and brief lines the card lacks; 74
// without lines.
float own_height(const CardsMap& cards, const std::string& id);
float own_height(const std::optional<CardLines>& lines);
// Every card of a row as tall as the row's tallest.
using RowHeights = std::unordered_map<std::uint32_t, float>;
RowHeights row_heights(std::span<const GraphNode> nodes, const Layout& layout, const CardsMap& cards);
float node_height(const Layout& layout, const RowHeights& rows, const CardsMap& cards, const std::string& id);

// Whether the card of `b` stands, and is sized, as the card of `a`: the
// same node in every field that places a card, sizes it (its role and
// brief lines) or keeps it in a window's scope. Its state, age, label and
// other texts may differ.
bool places_card_alike(const GraphNode& a, const GraphNode& b);
// An agent the header counts as working.
inline bool is_working(const GraphNode& n) { return n.state == "working" || n.state == "running"; }

// Where the kept nodes' cards stand and what sizes them. A new model that
// keeps every node, edge and card line (an agent's state changed, a
// summary moved on) keeps these as they are. Everything goes by kept node
// (the place of its id's first node) or kept edge: ids are looked up once,
// as the index is made.
struct PagePlaces {
  NodeIndex kept_index;
  // The model's own index when the kept nodes are copies (a window's
  // scope); else the model is the kept graph and `kept_index` is its.
  std::optional<NodeIndex> model_index;
  // By id's first kept node: the last "orch" edge into it (a kept edge),
  // and its pane card's lines.
  std::vector<std::optional<std::size_t>> coordinator_edge;
  std::vector<std::optional<CardLines>> cards;
  std::vector<CardBox> boxes;
  // By kept node, its card's place (none: not placed) and height; by kept
  // edge, the kept nodes at its ends (none: an end not kept), so a
  // frame walks them without looking an id up.
  std::vector<std::optional<ui::Point>> at;
  std::vector<float> height;
  EdgeEnds ends;
  const NodeIndex& model_first() const { return model_index ? *model_index : kept_index; }
  // The card's lines and height of the id, none when no node has it.
  const std::optional<CardLines>* lines_of(const std::string& id) const;
  std::optional<float> height_of(const std::string& id) const;
};

// The page's cards as laid out for one state of what they stand on: the
// kept graph, each card's lines, place and height, and the boxes the fit
// reads. A pan, a zoom or a frame with nothing changed uses it as it is.
// `kept` reads the view's model (or `scoped`, in a window's scope) and is
// good while the model is the one of `key`; a layout made for an older
// model is only asked for its places.
struct PageLayout {
  struct Key {
    std::uint64_t model_revision = 0;
    std::optional<std::int64_t> window_scope;
    Positions card_positions;
    bool roles = false;
  } key;
  std::optional<Scoped> scoped;
  KeptGraph kept;
  std::shared_ptr<const PagePlaces> places;
  std::size_t working = 0;
  PageLayout() = default;
  PageLayout(const PageLayout&) = delete;  // `kept` may read `scoped`
  PageLayout& operator=(const PageLayout&) = delete;
};

std::string role_prefix(const GraphNode& n);
// The session a node opens in: the all-sessions merge's, its own, the view's.
std::string node_session_label(const GraphView& v, const std::string& id);
// The name the page gives an agent: its node's label, a pane of another
// machine's display name, else the id.
std::string node_display_label(const GraphView& v, const std::string& id);
std::string kind_line(const GraphNode& n, const GraphView& v);

}  // namespace varlith::graph
