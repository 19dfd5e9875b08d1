#include "kelm/tmuxlayout/tmuxlayout.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelm::tmuxlayout {

namespace {

// Cells below the root nest at most this deep, in a layout string and in a
// JSON tree alike; it bounds the recursion.
constexpr int kMaxLevel = 64;

// tmux makes a pane's grid as tall as its layout says, and its server dies
// of a height of tens of millions; it refuses a window wider or taller than
// this itself (resize-window stops there), so no layout it wrote goes past it.
constexpr int kMaxExtent = 10000;

// Reads one cell of a layout string with one character of lookahead,
// remembering the box of the leaf that carries the pane number looked for.
class layoutParser {
 public:
  layoutParser(std::string_view text, std::string_view pane) : text_(text), pane_(pane) {}

  std::optional<Box> cell(int level) {
    if (level > kMaxLevel) return std::nullopt;
    Box b;
    if (!num(b.width) || !expect('x') || !num(b.height) || !expect(',') || !num(b.left) || !expect(',') || !num(b.top))
      return std::nullopt;
    largest_ = std::max({largest_, b.width, b.height, b.left, b.top});
    char closer = peek() == '{' ? '}' : peek() == '[' ? ']' : 0;
    if (closer) {
      ++pos_;
      for (;;) {
        if (!cell(level + 1)) return std::nullopt;
        if (expect(closer)) break;
        if (!expect(',')) return std::nullopt;
      }
      return b;
    }
    std::string_view digits;
    if (!expect(',') || !num_text(digits)) return std::nullopt;
    if (digits == pane_) found_ = b;
    return b;
  }

  bool consumed() const { return pos_ == text_.size(); }
  const std::optional<Box>& found() const { return found_; }
  // The largest width, height or offset of any cell read.
  int largest() const { return largest_; }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : 0; }

  bool expect(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // 1 to 9 ASCII digits; nine always fit an int.
  bool num_text(std::string_view& digits) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    digits = text_.substr(start, pos_ - start);
    return !digits.empty() && digits.size() <= 9;
  }

  bool num(int& v) {
    std::string_view d;
    if (!num_text(d)) return false;
    v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return true;
  }

  std::string_view text_;
  std::string_view pane_;
  std::size_t pos_ = 0;
  std::optional<Box> found_;
  int largest_ = 0;
};

// A decimal number the loose way the size is read: an optional sign and
// digits, the whole text, within an int; 0 otherwise.
int loose_int(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

using Json = nlohmann::json;

struct jsonNode {
  std::string t;
  Box box;
  std::string I;
  const Json* c = nullptr;  // children, when present
};

bool int_field(const Json& node, const char* key, int& out) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<int>::max())) return false;
    out = int(u);
    return true;
  }
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = int(v);
  return true;
}

bool text_field(const Json& node, const char* key, std::string& out) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One node's fields, with the types the layout document gives them.
std::optional<jsonNode> read_node(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  jsonNode n;
  int index = 0;
  if (!text_field(j, "t", n.t) || !int_field(j, "w", n.box.width) || !int_field(j, "h", n.box.height) ||
      !int_field(j, "x", n.box.left) || !int_field(j, "y", n.box.top) || !text_field(j, "I", n.I) ||
      !int_field(j, "i", index))
    return std::nullopt;
  if (auto c = j.find("c"); c != j.end() && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    n.c = &*c;
  }
  return n;
}

// The whole tree must have the right types to be usable, however deep; walked
// with a list instead of recursion so depth costs no stack.
bool well_typed(const Json& root) {
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    auto n = read_node(*j);
    if (!n) return false;
    if (n->c)
      for (const auto& child : *n->c) todo.push_back(&child);
  }
  return true;
}

// A parsed JSON layout and its root node.
struct jsonLayout {
  Json doc;
  jsonNode root;
};

// The layout is usable only when it parses, has a root and the root has a size.
std::optional<jsonLayout> readJSON(std::string_view text) {
  jsonLayout r;
  r.doc = Json::parse(text, nullptr, false);
  if (r.doc.is_discarded() || !r.doc.is_object()) return std::nullopt;
  auto L = r.doc.find("L");
  if (L == r.doc.end() || L->is_null() || !well_typed(*L)) return std::nullopt;
  r.root = *read_node(*L);
  if (r.root.box.width <= 0 || r.root.box.height <= 0) return std::nullopt;
  return r;
}

std::optional<Box> find(const jsonNode& n, std::string_view pane_id, int level) {
  if (level > kMaxLevel) return std::nullopt;
  if (n.t == "p") return n.I == pane_id ? std::optional(n.box) : std::nullopt;
  if (n.c)
    for (const auto& child : *n.c)
      if (auto b = find(*read_node(child), pane_id, level + 1)) return b;
  return std::nullopt;
}

// tmux's checksum of a layout's cells: a 16-bit rotate right and add.
unsigned checksum(std::string_view cells) {
  unsigned sum = 0;
  for (unsigned char c : cells) {
    sum = (sum >> 1) + ((sum & 1) << 15);
    sum = (sum + c) & 0xffff;
  }
  return sum;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

WindowSize Size(std::string_view layout) {
  if (layout.starts_with('{')) {
    auto r = readJSON(layout);
    return r ? WindowSize{r->root.box.width, r->root.box.height} : WindowSize{};
  }
  auto comma = layout.find(',');
  if (comma == std::string_view::npos) return {};
  std::string_view root = layout.substr(comma + 1);
  root = root.substr(0, root.find(','));
  auto x = root.find('x');
  if (x == std::string_view::npos) return {};
  return {loose_int(root.substr(0, x)), loose_int(root.substr(x + 1))};
}

Placement Pane(std::string_view layout, std::string_view pane_id) {
  if (!pane_id.starts_with('%')) return {};
  if (layout.starts_with('{')) {
    auto r = readJSON(layout);
    if (!r) return {};
    auto b = find(r->root, pane_id, 0);
    if (!b) return {};
    return {*b, r->root.box, true};
  }
  auto comma = layout.find(',');
  if (comma == std::string_view::npos) return {};
  layoutParser p(layout.substr(comma + 1), pane_id.substr(1));
  auto root = p.cell(0);
  if (!root || !p.consumed() || root->width == 0 || root->height == 0 || !p.found()) return {};
  return {*p.found(), *root, true};
}

std::string Fault(std::string_view layout) {
  if (layout.size() < 5 || layout[4] != ',') return "no checksum";
  unsigned sum = 0;
  for (char c : layout.substr(0, 4)) {
    int d = hex_digit(c);
    if (d < 0) return "no checksum";
    sum = sum * 16 + unsigned(d);
  }
  std::string_view cells = layout.substr(5);
  if (sum != checksum(cells)) return "the checksum does not match";
  layoutParser p(cells, {});
  if (!p.cell(0) || !p.consumed()) return "not a layout of cells";
  if (p.largest() > kMaxExtent) return "a size or offset over " + std::to_string(kMaxExtent);
  return {};
}

}  // namespace kelm::tmuxlayout
