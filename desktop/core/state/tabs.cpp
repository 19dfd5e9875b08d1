/*
 * Turns saved tabs and the window placement into JSON and back, reads and writes tabs.json, and
 * writes window.json. A tab is held as a kind word with a JSON object of fields; saved_tab makes
 * that form from a typed record and saved_tab_as goes back. Decoding runs through the Traits and
 * Decl tables, while the kinds added by the caller travel beside them in a thread-local that the
 * entry points set for the length of a read. Before a save each tab is written and read back
 * alone, and one that fails is left out so that it cannot spoil the rest. Pruning removes panes
 * whose sessions are gone and moves the active index along.
 */
#include "desktop/core/state/tabs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <utility>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/state/variants.hpp"

namespace varlith::core::state {
namespace {
constexpr std::string_view kTabsTarget = "varlith_terminal::tabs_state";
// The records of the kinds the file holds, in the order its error texts
// name them.
using Shapes = std::tuple<tab::Term, tab::Docs, tab::Metrics, tab::Graph, tab::Settings, tab::Shortcuts, tab::Vault,
                          tab::Doc>;
// Builds the array of kind words at compile time in the order of Shapes. A word's index in kKinds
// is therefore also its record's index in Shapes, which tab_dispatch depends on.
template <std::size_t... I>
constexpr auto kinds_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::tuple_element_t<I, Shapes>::kind...};
}
constexpr auto kKinds = kinds_of(std::make_index_sequence<std::tuple_size_v<Shapes>>{});

// The added kinds of the file being read, for the tabs its list reader
// meets: the record tables call the tab reader without them.
thread_local const AddedKinds* t_added = nullptr;
// Outside an AddedFor scope the answer is an empty list, so callers need no null check.
const AddedKinds& added_now() {
  static const AddedKinds none;
  return t_added ? *t_added : none;
}
// Puts the earlier pointer back instead of null, so a read started inside another one leaves the
// outer one its kinds. It keeps only the address: the list must outlive the scope. Copying is off
// because a second destructor would restore the pointer again.
struct AddedFor {
  const AddedKinds* before;
  explicit AddedFor(const AddedKinds& a) : before(std::exchange(t_added, &a)) {}
  ~AddedFor() { t_added = before; }
  AddedFor(const AddedFor&) = delete;
  AddedFor& operator=(const AddedFor&) = delete;
};
}  // namespace
}  // namespace varlith::core::state

namespace varlith::core::json {

using namespace varlith::core::state;

// Takes the string's bytes as the path, as they stand. The target changes only once the whole
// string has been read.
template <>
struct Traits<std::filesystem::path> {
  static Status read(Reader& r, std::filesystem::path& out) {
    std::string s;
    if (auto st = read_text(r, s); !st) return st;
    out = std::move(s);
    return {};
  }
};

// Declared here and defined below the tables: a node's reader needs the table of SavedSplit, and
// that table holds nodes again. A specialization also has to be declared before anything uses it.
template <>
struct Traits<SavedTarget> {
  static Status read(Reader& r, SavedTarget& out);
};
template <>
struct Traits<SavedNode> {
  static Status read(Reader& r, SavedNode& out);
};
template <>
struct Traits<SavedTab> {
  static Status read(Reader& r, SavedTab& out) { return saved_tab_from_json(r, out, added_now()); }
};

template <>
struct Decl<RemoteTarget> {
  static constexpr std::string_view name = "variant SavedTarget::Remote";
  static constexpr auto fields =
      std::tuple{field("slug", &RemoteTarget::slug, required), field("name", &RemoteTarget::name, required)};
};
template <>
struct Decl<SavedLeaf> {
  static constexpr std::string_view name = "variant SavedNode::Leaf";
  static constexpr auto fields = std::tuple{field("target", &SavedLeaf::target, required),
                                            field("session", &SavedLeaf::session, required),
                                            field("focused", &SavedLeaf::focused)};
};
template <>
struct Decl<SavedSplit> {
  static constexpr std::string_view name = "variant SavedNode::Split";
  static constexpr auto fields = std::tuple{field("row", &SavedSplit::row, required),
                                            field("sizes", &SavedSplit::sizes, required),
                                            field("kids", &SavedSplit::kids, required)};
};
template <>
struct Decl<tab::Term> {
  static constexpr std::string_view name = "variant SavedTab::Term";
  static constexpr auto fields = std::tuple{field("root", &tab::Term::root, required)};
};
template <>
struct Decl<tab::Docs> {
  static constexpr std::string_view name = "variant SavedTab::Docs";
  static constexpr auto fields = std::tuple{field("target", &tab::Docs::target, required)};
};
template <>
struct Decl<tab::Metrics> {
  static constexpr std::string_view name = "variant SavedTab::Metrics";
  static constexpr auto fields = std::tuple{field("target", &tab::Metrics::target, required)};
};
template <>
struct Decl<tab::Graph> {
  static constexpr std::string_view name = "variant SavedTab::Graph";
  static constexpr auto fields =
      std::tuple{field("target", &tab::Graph::target, required), field("session", &tab::Graph::session, required),
                 field("window", &tab::Graph::window)};
};
template <>
struct Decl<tab::Settings> {
  static constexpr std::string_view name = "variant SavedTab::Settings";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Decl<tab::Shortcuts> {
  static constexpr std::string_view name = "variant SavedTab::Shortcuts";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Decl<tab::Vault> {
  static constexpr std::string_view name = "variant SavedTab::Vault";
  static constexpr auto fields = std::tuple{field("root", &tab::Vault::root, required)};
};
template <>
struct Decl<tab::Doc> {
  static constexpr std::string_view name = "variant SavedTab::Doc";
  static constexpr auto fields =
      std::tuple{field("target", &tab::Doc::target, required), field("scope", &tab::Doc::scope)};
};

namespace {

// Takes null or a whole number. The n is consumed first, so only "ull" remains to be matched, and
// a word such as nil fails.
Status read_active(Reader& r, std::optional<std::uint64_t>& out) {
  if (r.peek_ws() == 'n') {
    r.eat();
    out.reset();
    return r.parse_ident("ull");
  }
  std::uint64_t n = 0;
  if (auto st = read_usize(r, n); !st) return st;
  out = n;
  return {};
}

}  // namespace

template <>
struct Decl<SavedTabs> {
  static constexpr std::string_view name = "SavedTabs";
  static constexpr auto fields = std::tuple{field("tabs", &SavedTabs::tabs, required),
                                            field("active", &SavedTabs::active, none, &read_active)};
};
template <>
struct Decl<Placement> {
  static constexpr std::string_view name = "Placement";
  static constexpr auto fields =
      std::tuple{field("display", &Placement::display, none), field("maximized", &Placement::maximized, required),
                 field("x", &Placement::x, required),           field("y", &Placement::y, required),
                 field("w", &Placement::w, required),           field("h", &Placement::h, required)};
};

Status Traits<SavedTarget>::read(Reader& r, SavedTarget& out) {
    auto pick = take_variant(r);
    if (!pick) return fail(pick.error());
    if (pick->word == "local") {
      if (pick->value && !unit_value(*pick->value)) {
        // This second reader over the value's own text serves the error alone: it names what stood
        // there in place of a unit.
        Reader sub(*pick->value, true);
        sub.peek_ws();
        return fail(sub.peek_invalid_type("unit"));
      }
      out = LocalTarget{};
      return {};
    }
    if (pick->word == "remote") {
      // Decoded into a fresh record, so a failure part of the way through leaves out as it was.
      RemoteTarget t;
      if (auto st = read_struct_variant(r, *pick, t); !st) return st;
      out = std::move(t);
      return {};
    }
    return fail(r.fix(unknown_variant(pick->word, {"local", "remote"})));
}

// Recursive by way of the tables: the kids of a split are nodes, so reading a SavedSplit comes
// back here for each of them until leaves end the descent.
Status Traits<SavedNode>::read(Reader& r, SavedNode& out) {
    auto pick = take_variant(r);
    if (!pick) return fail(pick.error());
    if (pick->word == "leaf") {
      SavedLeaf leaf;
      if (auto st = read_struct_variant(r, *pick, leaf); !st) return st;
      out.v = std::move(leaf);
      return {};
    }
    if (pick->word == "split") {
      SavedSplit split;
      if (auto st = read_struct_variant(r, *pick, split); !st) return st;
      out.v = std::move(split);
      return {};
    }
    return fail(r.fix(unknown_variant(pick->word, {"leaf", "split"})));
}

}  // namespace varlith::core::json

namespace varlith::core::state {

using json::Reader;
using json::Status;

// Shares are compared exactly, so a split with a NaN share is not even equal to itself. Comparing
// the kids leads back here for nested splits.
bool SavedSplit::operator==(const SavedSplit& o) const {
  return row == o.row && sizes == o.sizes && kids == o.kids;
}

namespace {

// The kind's place among the file's own kinds, or past them among the added
// ones.
json::Result<std::size_t> visit_saved_tab_kind(Reader& r, const AddedKinds& added) {
  int c = r.peek_ws();
  if (c < 0) return json::fail(r.peek_error("EOF while parsing a value"));
  if (c != '"') return json::fail(r.peek_invalid_type("variant identifier"));
  // parse_str begins after the opening quote, so the quote has to be consumed first.
  r.eat();
  auto s = r.parse_str();
  if (!s) return json::fail(s.error());
  for (std::size_t k = 0; k < kKinds.size(); ++k)
    if (*s == kKinds[k]) return k;
  // Built-in words are tried first, so an added kind of the same name never takes the place of a
  // built-in one. With eight built-in kinds, the second added kind gets 8 + 1 = 9.
  for (std::size_t k = 0; k < added.size(); ++k)
    if (*s == added[k]) return kKinds.size() + k;
  // The error lists all accepted words; an added one that is already in the list is not named
  // twice.
  std::vector<std::string_view> names(kKinds.begin(), kKinds.end());
  for (auto& a : added)
    if (std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
  return json::fail(r.fix(json::unknown_variant(*s, names)));
}

// A tab of an added kind as the file gives it: its members in their order,
// each read whole; a member given twice fails as in every record.
Status added_tab(std::string kind, const std::vector<json::Buffered>* members,
                 const std::vector<std::string_view>* elems, SavedTab& out) {
  // Elements carry no names to store them under, so in array form an added kind stands alone; a
  // single further element is already one too many.
  if (elems) {
    if (!elems->empty()) return json::fail(json::detail::surplus_elements(elems->size(), 0));
    out = SavedTab{std::move(kind), {}};
    return {};
  }
  json::Object fields;
  for (auto& m : *members) {
    for (auto& f : fields)
      if (f.first == m.key) return json::fail(json::detail::duplicate_field(m.key));
    json::Value v;
    Reader sub(m.value, true);
    if (auto st = json::read_value(sub, v); !st) {
      json::Error e = std::move(st.error());
      // The position was counted from the start of this member's text and would point to the wrong
      // place in the file, so it is cleared.
      e.line = e.column = 0;
      return json::fail(std::move(e));
    }
    fields.emplace_back(m.key, std::move(v));
  }
  out = SavedTab{std::move(kind), std::move(fields)};
  return {};
}

// The record of the kind at index I of Shapes, from the tab's set-aside
// members (object form) or the elements after its kind (array form).
template <std::size_t I>
using TabAt = std::tuple_element_t<I, Shapes>;

// Decodes into the typed record and then returns to the general form through saved_tab. That
// checks the members and also fixes their order: a Graph tab ends up as target, session, window
// however the file had them.
template <std::size_t I>
Status tab_from_parts(const std::vector<json::Buffered>* members, const std::vector<std::string_view>* elems,
                      SavedTab& out) {
  TabAt<I> v{};
  Status st = members ? json::read_from_members(*members, v) : json::read_from_elements(*elems, v);
  if (!st) return st;
  out = saved_tab(v);
  return {};
}

// Turns the run-time index into a template argument: for kind 3 the comparisons with 0, 1 and 2
// fail, tab_from_parts<3> runs, and the true after it stops the fold. The kind must be below the
// size of Shapes, or no branch runs and the untouched status would pass for success.
template <std::size_t... I>
Status tab_dispatch(std::size_t kind, const std::vector<json::Buffered>* members,
                    const std::vector<std::string_view>* elems, SavedTab& out, std::index_sequence<I...>) {
  Status st;
  ((kind == I ? (st = tab_from_parts<I>(members, elems, out), true) : false) || ...);
  return st;
}

// Exactly one of members and elems is set: members for a tab written as an object, elems for one
// written as an array.
Status tab_of_kind(std::size_t kind, const AddedKinds& added, const std::vector<json::Buffered>* members,
                   const std::vector<std::string_view>* elems, SavedTab& out) {
  if (kind >= kKinds.size()) return added_tab(added[kind - kKinds.size()], members, elems, out);
  return tab_dispatch(kind, members, elems, out, std::make_index_sequence<std::tuple_size_v<Shapes>>{});
}

}  // namespace

// An object may have its kind anywhere, an array has to begin with it. What is set aside are
// slices of the reader's input, not copies, so that text has to stay alive until tab_of_kind has
// decoded them.
Status saved_tab_from_json(Reader& r, SavedTab& out, const AddedKinds& added) {
  int c = r.peek_ws();
  if (c < 0) return json::fail(r.peek_error("EOF while parsing a value"));
  if (c == '{') {
    // The tag may stand anywhere, so every other member waits, checked, until
    // the object has ended.
    return r.in_container(false, [&]() -> Status {
      std::optional<std::size_t> kind;
      std::vector<json::Buffered> kept;
      bool first = true;
      for (;;) {
        auto more = r.next_key(first);
        if (!more) return json::fail(more.error());
        if (!*more) break;
        auto key = r.parse_str();
        if (!key) return json::fail(key.error());
        if (*key == "kind") {
          // Fails even when both give the same word.
          if (kind) return json::fail(json::detail::duplicate_field("kind"));
          if (auto st = r.colon(); !st) return st;
          auto k = visit_saved_tab_kind(r, added);
          if (!k) return json::fail(k.error());
          kind = *k;
          continue;
        }
        std::string name(*key);
        if (auto st = r.colon(); !st) return st;
        // White space is skipped first so that the slice begins at the value itself; check_value
        // then moves past the value, and the two indexes mark its ends.
        r.peek_ws();
        std::size_t start = r.index();
        if (auto st = r.check_value(); !st) return st;
        kept.push_back({std::move(name), r.input().substr(start, r.index() - start)});
      }
      if (!kind) return json::fail(json::detail::missing_field("kind"));
      return tab_of_kind(*kind, added, &kept, nullptr, out);
    });
  }
  if (c == '[') {
    return r.in_container(true, [&]() -> Status {
      bool first = true;
      auto more = r.next_element(first);
      if (!more) return json::fail(more.error());
      // An empty array gives the same error as an object without a kind.
      if (!*more) return json::fail(json::detail::missing_field("kind"));
      auto kind = visit_saved_tab_kind(r, added);
      if (!kind) return json::fail(kind.error());
      std::vector<std::string_view> elems;
      for (;;) {
        more = r.next_element(first);
        if (!more) return json::fail(more.error());
        if (!*more) break;
        r.peek_ws();
        std::size_t start = r.index();
        if (auto st = r.check_value(); !st) return st;
        elems.push_back(r.input().substr(start, r.index() - start));
      }
      return tab_of_kind(*kind, added, nullptr, &elems, out);
    });
  }
  return json::fail(r.peek_invalid_type("internally tagged enum SavedTab"));
}

// The scope has to cover the whole read: the tabs inside the list ask added_now for their kinds,
// and without it an added kind would be refused as unknown.
json::Status decode_saved_tabs(Reader& r, SavedTabs& out, const AddedKinds& added) {
  AddedFor scope(added);
  return json::read(r, out);
}
json::Status decode_placement(Reader& r, Placement& out) { return json::read(r, out); }

// Does the same as decode_saved_tabs, for a complete text instead of a reader that is already
// open.
json::Result<SavedTabs> parse_saved_tabs(std::string_view text, const AddedKinds& added) {
  AddedFor scope(added);
  return json::parse<SavedTabs>(text);
}
json::Result<Placement> parse_window_placement(std::string_view text) { return json::parse<Placement>(text); }

// ---- writers

void saved_target_to_json(JsonWriter& w, const SavedTarget& t) {
  // The local target is a bare word, the remote one an object around its record;
  // Traits<SavedTarget>::read takes both. target_value builds the same shape as a value, so a
  // change here belongs there too.
  if (std::holds_alternative<LocalTarget>(t)) {
    w.string("local");
    return;
  }
  auto& r = std::get<RemoteTarget>(t);
  w.begin_object();
  w.key("remote");
  w.begin_object();
  w.key("slug");
  w.string(r.slug);
  w.key("name");
  w.string(r.name);
  w.end_object();
  w.end_object();
}

namespace {

// A share the reader refuses (not finite) or a layout cannot use (below
// zero) would cost every tab at the next start: such a split is written
// with equal shares.
std::vector<float> writable_sizes(const std::vector<float>& sizes) {
  // One bad share replaces them all: 0.5, -1, 0.5 is written as a third each. An empty list never
  // enters the loop, so the division by its size cannot meet zero.
  for (float s : sizes)
    if (!std::isfinite(s) || s < 0) return std::vector<float>(sizes.size(), 1.0f / static_cast<float>(sizes.size()));
  return sizes;
}

}  // namespace

// Writes the shape that node_value builds for a tab's fields, with the same keys in the same
// order, so the two have to change together. A node that is not a leaf is taken to be a split.
void saved_node_to_json(JsonWriter& w, const SavedNode& n) {
  w.begin_object();
  if (auto* leaf = n.leaf()) {
    w.key("leaf");
    w.begin_object();
    w.key("target");
    saved_target_to_json(w, leaf->target);
    w.key("session");
    w.string(leaf->session);
    w.key("focused");
    w.boolean(leaf->focused);
    w.end_object();
  } else {
    auto& s = *n.split();
    w.key("split");
    w.begin_object();
    w.key("row");
    w.boolean(s.row);
    w.key("sizes");
    w.begin_array();
    for (float f : writable_sizes(s.sizes)) w.f32(f);
    w.end_array();
    w.key("kids");
    w.begin_array();
    for (auto& k : s.kids) saved_node_to_json(w, k);
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

namespace {

// A vault's root is a path, which is written only as UTF-8.
bool writable(const SavedTab& t) {
  // The kind decides first because a Term has a member named root as well, and that one holds a
  // layout, not a path.
  if (t.kind != tab::Vault::kind) return true;
  for (auto& [key, value] : t.fields)
    if (auto* root = value.string(); key == "root" && root && !valid_utf8(*root)) return false;
  return true;
}

}  // namespace

Result<void> saved_tab_to_json(JsonWriter& w, const SavedTab& t) {
  // Checked before the first brace, so a refused tab leaves nothing in the writer's text.
  if (!writable(t)) return fail("path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("kind");
  w.string(t.kind);
  for (auto& [key, value] : t.fields) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  return {};
}

Result<void> saved_tabs_to_json(JsonWriter& w, const SavedTabs& s) {
  // All tabs are checked before the object is opened, so a failure leaves no half-written text.
  // This is also why the result of each saved_tab_to_json below can be dropped: its only failure
  // has been ruled out here.
  for (auto& t : s.tabs)
    if (!writable(t)) return fail("path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("tabs");
  w.begin_array();
  for (auto& t : s.tabs) (void)saved_tab_to_json(w, t);
  w.end_array();
  w.key("active");
  // An absent active tab is written as null, which read_active turns back into an empty value.
  if (s.active)
    w.u64(*s.active);
  else
    w.null();
  w.end_object();
  return {};
}

void placement_to_json(JsonWriter& w, const Placement& p) {
  w.begin_object();
  w.key("display");
  if (p.display)
    w.string(*p.display);
  else
    w.null();
  w.key("maximized");
  w.boolean(p.maximized);
  w.key("x");
  w.f32(p.x);
  w.key("y");
  w.f32(p.y);
  w.key("w");
  w.f32(p.w);
  w.key("h");
  w.f32(p.h);
  w.end_object();
}

// ---- the records as saved tabs

namespace {

using json::Object;
using json::Value;

Value target_value(const SavedTarget& t) {
  if (std::holds_alternative<LocalTarget>(t)) return Value{std::string("local")};
  auto& r = std::get<RemoteTarget>(t);
  return Value{Object{{"remote", Value{Object{{"slug", Value{r.slug}}, {"name", Value{r.name}}}}}}};
}

// A share as the file writes it: the double that reads back as the float's
// own shortest text, so that the tab is written as the float would be.
Value share_value(float f) { return Value{std::strtod(format_f32(f).c_str(), nullptr)}; }

// The shares are made writable here already, because a tab's fields are finished JSON values that
// saved_tab_to_json later writes as they stand.
Value node_value(const SavedNode& n) {
  if (auto* leaf = n.leaf())
    return Value{Object{{"leaf", Value{Object{{"target", target_value(leaf->target)},
                                              {"session", Value{leaf->session}},
                                              {"focused", Value{leaf->focused}}}}}}};
  auto& s = *n.split();
  json::Array sizes, kids;
  // For 0.1f, share_value stores the double 0.1; a plain cast would store 0.10000000149011612 and
  // put all those digits in the file.
  for (float f : writable_sizes(s.sizes)) sizes.push_back(share_value(f));
  for (auto& k : s.kids) kids.push_back(node_value(k));
  return Value{Object{{"split", Value{Object{{"row", Value{s.row}},
                                             {"sizes", Value{std::move(sizes)}},
                                             {"kids", Value{std::move(kids)}}}}}}};
}

// Takes the kind word from the record type itself, so fields cannot end up under another record's
// word.
template <class T>
SavedTab tab_of(Object fields) {
  return SavedTab{std::string(T::kind), std::move(fields)};
}

}  // namespace

SavedTab saved_tab(const tab::Term& t) { return tab_of<tab::Term>({{"root", node_value(t.root)}}); }
SavedTab saved_tab(const tab::Docs& t) { return tab_of<tab::Docs>({{"target", target_value(t.target)}}); }
SavedTab saved_tab(const tab::Metrics& t) { return tab_of<tab::Metrics>({{"target", target_value(t.target)}}); }
// The window member is present even without a value, as null, so the set of keys does not depend
// on the record.
SavedTab saved_tab(const tab::Graph& t) {
  return tab_of<tab::Graph>({{"target", target_value(t.target)},
                             {"session", Value{t.session}},
                             {"window", t.window ? Value{*t.window} : Value{}}});
}
SavedTab saved_tab(const tab::Settings&) { return tab_of<tab::Settings>({}); }
SavedTab saved_tab(const tab::Shortcuts&) { return tab_of<tab::Shortcuts>({}); }
// Stores the path's native bytes unchecked; a root that is not UTF-8 is refused later, when the
// tab is written.
SavedTab saved_tab(const tab::Vault& t) { return tab_of<tab::Vault>({{"root", Value{t.root.native()}}}); }
SavedTab saved_tab(const tab::Doc& t) {
  return tab_of<tab::Doc>({{"target", target_value(t.target)}, {"scope", Value{t.scope}}});
}

// Writes the fields out as JSON and parses them as T, which leaves Decl<T> as the one description
// of what a record needs. The empty result covers both another kind and fields that do not fit.
template <class T>
std::optional<T> saved_tab_as(const SavedTab& t) {
  if (t.kind != T::kind) return std::nullopt;
  std::string text;
  json::write_value(text, Value{t.fields});
  auto r = json::parse<T>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}
// The template's body is visible only in this source file, so each record type needs its
// instantiation here for callers elsewhere to link. A type added to Shapes needs a line too.
template std::optional<tab::Term> saved_tab_as(const SavedTab&);
template std::optional<tab::Docs> saved_tab_as(const SavedTab&);
template std::optional<tab::Metrics> saved_tab_as(const SavedTab&);
template std::optional<tab::Graph> saved_tab_as(const SavedTab&);
template std::optional<tab::Settings> saved_tab_as(const SavedTab&);
template std::optional<tab::Shortcuts> saved_tab_as(const SavedTab&);
template std::optional<tab::Vault> saved_tab_as(const SavedTab&);
template std::optional<tab::Doc> saved_tab_as(const SavedTab&);

// ---- files

std::filesystem::path tabs_json_path() { return varlith_home() / "desktop" / "tabs.json"; }
std::filesystem::path window_json_path() { return varlith_home() / "desktop" / "window.json"; }

// A file that gives no text and a text that does not parse both end in an empty result, and
// nothing is logged here.
std::optional<SavedTabs> load_saved_tabs_from(const std::filesystem::path& path, const AddedKinds& added) {
  auto f = read_file_limited(path, kMaxStateFile);
  if (!f.text) return std::nullopt;
  auto r = parse_saved_tabs(*f.text, added);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<SavedTabs> load_saved_tabs(const AddedKinds& added) {
  return load_saved_tabs_from(tabs_json_path(), added);
}

// Asks only for the path's status, not its content: a tabs.json that load_saved_tabs cannot use
// still counts as existing. This lets a caller tell a broken file from none.
bool saved_tabs_exist() {
  std::error_code ec;
  (void)std::filesystem::status(tabs_json_path(), ec);
  return !ec;
}

// Tests each tab alone, leaves out the failing ones with a warning, then writes the rest and
// parses that complete text as a last check. The result is empty if even this fails, and then
// nothing is saved.
std::optional<std::string> saved_tabs_file_text(const SavedTabs& tabs, const AddedKinds& added) {
  SavedTabs kept;
  std::size_t dropped_before_active = 0;
  bool active_dropped = false;
  for (std::size_t i = 0; i < tabs.tabs.size(); ++i) {
    auto& t = tabs.tabs[i];
    // A tab reads back on its own when the file holding it alone does: the
    // same nesting budget as in the whole file.
    std::string one = R"({"tabs":[)";
    // The writer appends to the opening already in the string, and the closing brackets follow by
    // hand once the tab is written, which makes a complete file with a single tab.
    JsonWriter w(one, "");
    std::string reason;
    if (auto st = saved_tab_to_json(w, t); !st) {
      reason = st.error().text;
    } else {
      one += "]}";
      if (auto back = parse_saved_tabs(one, added); !back) reason = back.error().message;
    }
    if (reason.empty()) {
      kept.tabs.push_back(t);
      continue;
    }
    // Tabs are numbered from 1 in the list as it was passed in, so earlier omissions do not shift
    // the number.
    log_line(Level::Warn, kTabsTarget,
             fmt::format("tabs.json: tab {} ({}) is left out: {}", i + 1, t.kind, reason));
    if (tabs.active && *tabs.active == i) active_dropped = true;
    if (tabs.active && i < *tabs.active) ++dropped_before_active;
  }
  // The index moves down by the tabs left out before it: with active 2 and the first tab gone it
  // becomes 1. If the active tab itself was left out, active stays empty and is written as null.
  if (tabs.active && !active_dropped) kept.active = *tabs.active - dropped_before_active;
  std::string out;
  JsonWriter w(out);
  if (!saved_tabs_to_json(w, kept)) return std::nullopt;
  if (!parse_saved_tabs(out, added)) return std::nullopt;
  return out;
}

void save_saved_tabs_to(const std::filesystem::path& path, const SavedTabs& tabs, const AddedKinds& added) {
  auto text = saved_tabs_file_text(tabs, added);
  // Comes before any work on the disk, so a refused text leaves the earlier file and the folders
  // alone.
  if (!text) return;
  make_private_folders(path.parent_path());
  (void)write_state_file(path, *text);
}

void save_saved_tabs(const SavedTabs& tabs, const AddedKinds& added) {
  save_saved_tabs_to(tabs_json_path(), tabs, added);
}

// The result of the write is dropped, so the caller does not learn of a failure.
void save_window_placement_to(const std::filesystem::path& path, const Placement& p) {
  make_private_folders(path.parent_path());
  (void)write_state_file(path, pretty([&](JsonWriter& w) { placement_to_json(w, p); }));
}

// ---- pruning

std::optional<SavedNode> prune_saved_node(const SavedNode& node, const LiveSessions& live) {
  if (auto* leaf = node.leaf()) {
    auto it = live.find(leaf->target);
    // Only a target that is listed in live can lose a leaf. A target with no entry keeps all its
    // leaves, while one listed with an empty set loses them all.
    if (it != live.end() && !it->second.contains(leaf->session)) return std::nullopt;
    return node;
  }
  auto& split = *node.split();
  std::vector<SavedNode> kids;
  std::vector<float> shares;
  for (std::size_t k = 0; k < split.kids.size(); ++k) {
    auto kept = prune_saved_node(split.kids[k], live);
    if (!kept) continue;
    kids.push_back(std::move(*kept));
    // The list of sizes may be shorter than the list of kids; a kid beyond its end enters with a
    // share of 0.
    shares.push_back(k < split.sizes.size() ? split.sizes[k] : 0.0f);
  }
  if (kids.empty()) return std::nullopt;
  // A split left with one kid is replaced by that kid, so the result holds no split with fewer
  // than two. The kid's own share no longer matters, as it takes the whole place.
  if (kids.size() == 1) return std::move(kids[0]);
  // Negative zero is the neutral start of a float sum: adding any share to it gives exactly that
  // share, even -0.0.
  float sum = -0.0f;
  for (float s : shares) sum += s;
  // Scales what is left to a sum of 1: if 0.5 goes from 0.5, 0.25, 0.25, the sum is 0.5 and the
  // other two become 0.5 each. When the sum is zero, negative or not finite, the kids share
  // equally instead of dividing by it.
  for (float& s : shares) s = std::isfinite(sum) && sum > 0 ? s / sum : 1.0f / static_cast<float>(kids.size());
  return SavedNode{SavedSplit{split.row, std::move(shares), std::move(kids)}};
}

SavedTabs prune_saved_tabs(SavedTabs saved, const LiveSessions& live) {
  SavedTabs out;
  std::optional<std::uint64_t> moved;
  for (std::size_t i = 0; i < saved.tabs.size(); ++i) {
    auto& t = saved.tabs[i];
    // Only terminal tabs can be dropped. Tabs of other kinds, and a Term whose fields do not
    // decode, pass through unchanged.
    if (auto term = saved_tab_as<tab::Term>(t)) {
      auto root = prune_saved_node(term->root, live);
      if (!root) continue;
      // The layout was pruned in a decoded copy, so it has to be stored back in the tab's fields
      // to take effect.
      t = saved_tab(tab::Term{std::move(*root)});
    }
    // Taken before the tab is appended, when the size of the new list is still the index this tab
    // is about to get.
    if (saved.active && *saved.active == i) moved = out.tabs.size();
    out.tabs.push_back(std::move(t));
  }
  // If the active tab was dropped, the old index stays but is cut to the last tab: with the last
  // of four gone, 3 becomes 2. Without an active tab the first one is chosen, and with no tabs
  // left active stays empty.
  if (moved)
    out.active = moved;
  else if (!out.tabs.empty())
    out.active = saved.active ? std::min<std::uint64_t>(*saved.active, out.tabs.size() - 1) : 0;
  return out;
}

// Adds to the set without clearing it, so several layouts can be gathered into one; a target with
// more than one pane appears once.
void collect_layout_targets(const SavedNode& node, std::set<SavedTarget>& out) {
  if (auto* leaf = node.leaf()) {
    out.insert(leaf->target);
    return;
  }
  for (auto& k : node.split()->kids) collect_layout_targets(k, out);
}

}  // namespace varlith::core::state
