#include "desktop/ui/core/layout.hpp"
#include "desktop/ui/core/measure.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace ui {

namespace {

using Opt = std::optional<float>;

struct CacheEntry {
  Opt w, h, pw, ph;
  float rem;
  Size size;
  bool operator==(const CacheEntry& o) const { return w == o.w && h == o.h && pw == o.pw && ph == o.ph && rem == o.rem; }
};

// An item's content size along a container's main axis, for one room.
struct ContentEntry {
  bool row;
  Opt cross, pw, ph;
  float rem;
  float main;
  bool operator==(const ContentEntry& o) const {
    return row == o.row && cross == o.cross && pw == o.pw && ph == o.ph && rem == o.rem;
  }
};

// Per-element memo of the sizes asked for in this pass: flex items are
// measured more than once, and without it nested rows cost exponentially.
// Most elements are asked one or two sizes: those stay inline.
struct Memo {
  std::array<CacheEntry, 3> first;
  size_t count = 0;
  std::vector<CacheEntry> more;
  std::optional<CacheEntry> placed;  // what the children were last laid out for

  const CacheEntry* find(const CacheEntry& key) const {
    for (size_t i = 0; i < count && i < first.size(); i++)
      if (first[i] == key) return &first[i];
    for (const CacheEntry& c : more)
      if (c == key) return &c;
    return nullptr;
  }
  void add(const CacheEntry& key) {
    if (find(key)) return;
    if (count < first.size()) first[count] = key;
    else more.push_back(key);
    count++;
  }
};

// What one pass knows of an element.
struct Known {
  Memo memo;
  // Its content's main size, per room asked.
  std::vector<ContentEntry> contents;
  // Its least width, with the base it was resolved against.
  std::optional<std::pair<Opt, float>> min_content;
  // A text's runs once made (has_runs): the vector keeps its room from
  // pass to pass, as the frame's texts come back in the same order.
  std::vector<TextRun> runs;
  bool has_runs = false;
  // The cache key of an element that reuses its layout, empty when its
  // subtree cannot be told by what it holds.
  std::optional<std::string> print;
  // As new, keeping what its vectors hold room for.
  void forget() {
    memo.count = 0;
    memo.more.clear();
    memo.placed.reset();
    contents.clear();
    min_content.reset();
    runs.clear();
    has_runs = false;
    print.reset();
  }
};

// The pass's knowledge by element: an open-addressed table of pointers
// into storage that never moves (what is found stays valid while the
// table grows). The storage outlives a pass: the next one forgets what
// it held instead of allocating and clearing all of it again, so a frame
// allocates nothing here once the window has drawn one like it.
class KnownByElement {
 public:
  // Starts a pass: every element is unknown again.
  void begin() {
    n_ = 0;
    if (table_.empty()) table_.assign(64, {});
    // A slot is taken only when stamped with this pass; when the stamps
    // wrap around, old ones could pass for new.
    if (++pass_ == 0) {
      std::fill(table_.begin(), table_.end(), Slot{});
      pass_ = 1;
    }
  }
  // Ends a pass: storage far beyond what it used goes.
  void end() {
    size_t keep = (2 * n_ + kChunk - 1) / kChunk;
    if (chunks_.size() > keep + 4) chunks_.resize(keep);
  }
  Known& operator[](const Element* e) {
    size_t mask = table_.size() - 1;
    for (size_t i = hash(e) & mask;; i = (i + 1) & mask) {
      Slot& s = table_[i];
      if (s.pass != pass_) {
        s = {e, uint32_t(n_), pass_};
        Known& k = at(add());
        k.forget();
        if (n_ * 2 > table_.size()) grow();
        return k;
      }
      if (s.key == e) return at(s.index);
    }
  }
  size_t size() const { return n_; }

 private:
  struct Slot {
    const Element* key = nullptr;
    uint32_t index = 0;
    uint32_t pass = 0;  // the pass that took the slot
  };
  static constexpr size_t kChunk = 256;
  static size_t hash(const Element* e) { return (reinterpret_cast<uintptr_t>(e) >> 4) * 0x9E3779B97F4A7C15ull >> 16; }
  Known& at(size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  size_t add() {
    if (n_ / kChunk == chunks_.size()) chunks_.push_back(std::make_unique<Known[]>(kChunk));
    return n_++;
  }
  void grow() {
    std::vector<Slot> old(table_.size() * 2);
    old.swap(table_);
    size_t mask = table_.size() - 1;
    for (const Slot& s : old)
      if (s.pass == pass_) {
        size_t i = hash(s.key) & mask;
        while (table_[i].pass == pass_) i = (i + 1) & mask;
        table_[i] = s;
      }
  }
  std::vector<Slot> table_;
  std::vector<std::unique_ptr<Known[]>> chunks_;
  size_t n_ = 0;
  uint32_t pass_ = 0;
};

Font font_of(const TextStyle& t) {
  Font f;
  f.family = t.family.value_or("Geist");
  if (t.fallbacks) f.fallbacks = *t.fallbacks;
  f.weight = t.weight.value_or(400);
  f.style = t.italic.value_or(false) ? FontStyle::italic : FontStyle::upright;
  return f;
}

float font_px(const TextStyle& t, float rem) { return t.size ? t.size->resolve(rem, rem).value_or(rem) : rem; }

void text_runs_into(const Element& e, std::vector<TextRun>& out) {
  auto make = [&](const TextStyle& t, size_t len) {
    TextRun r{len, font_of(t), t.color.value_or(Color{1, 1, 1, 1})};
    if (t.underline.value_or(false)) r.underline = UnderlineStyle{t.underline_color.value_or(r.color), 1, false};
    if (t.strikethrough.value_or(false)) r.strikethrough = StrikethroughStyle{r.color, 1};
    r.background = t.background;
    out.push_back(std::move(r));
  };
  if (e.runs.empty()) {
    make(e.style.text, e.text.size());
  } else {
    for (auto& r : e.runs) {
      TextStyle t = r.style;
      t.inherit(e.style.text);
      make(t, r.len);
    }
  }
}

}  // namespace

// One element of a cached subtree, in pre-order.
struct LaidOut {
  Rect bounds;
  Size content_size;
  std::shared_ptr<const ShapedLine> shaped;
  std::vector<WrappedLine> wrapped;
  float line_height, font_size;
};

struct CachedLayout {
  CacheEntry key;
  std::string style;  // the element's own layout style, as bytes
  std::vector<LaidOut> nodes;
};

struct LayoutCache::Impl {
  // What a pass knows of each element, its storage kept for the next pass;
  // busy while a pass uses it (a pass begun inside another gets its own).
  KnownByElement known;
  bool known_busy = false;
  std::unordered_map<std::string, std::vector<CachedLayout>> now, before;
  // Keys laid out afresh (a subtree is laid out for more than one room in
  // a frame: it counts once).
  std::unordered_set<std::string> fresh_keys;
  bool counting = false;

  // The entries of a key, moved into this frame's generation.
  std::vector<CachedLayout>& entries(const std::string& key) {
    if (auto it = now.find(key); it != now.end()) return it->second;
    if (auto it = before.find(key); it != before.end()) {
      auto node = before.extract(it);
      return now.insert(std::move(node)).position->second;
    }
    return now[key];
  }
};

LayoutCache::LayoutCache() : impl(std::make_unique<Impl>()) {}
LayoutCache::~LayoutCache() = default;
void LayoutCache::finish_frame() {
  // The buckets stay for the next frame's keys.
  std::swap(impl->before, impl->now);
  impl->now.clear();
}
size_t LayoutCache::size() const { return impl->now.size() + impl->before.size(); }
void LayoutCache::count_fresh() { impl->counting = true; }
size_t LayoutCache::take_fresh() {
  impl->counting = true;
  size_t n = impl->fresh_keys.size();
  impl->fresh_keys.clear();
  return n;
}

namespace {

// What of an element's own style its subtree's layout depends on beside
// the room it is given (the engine changes its width or height while it
// measures it).
void layout_style_into(const Element& e, std::string& out) {
  out.clear();
  auto add = [&](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  const Style& s = e.style;
  for (const Length* l : {&s.width, &s.height, &s.min_width, &s.min_height, &s.max_width, &s.max_height, &s.basis,
                          &s.padding.top, &s.padding.right, &s.padding.bottom, &s.padding.left})
    add(l->kind), add(l->value);
  add(s.border);
  add(s.direction), add(s.wrap), add(s.gap_x), add(s.gap_y), add(s.align_items), add(s.justify);
  const TextStyle& t = s.text;
  out += t.family.value_or("");
  out += '\0';
  if (t.size) add(t.size->kind), add(t.size->value);
  if (t.line_height) add(t.line_height->kind), add(t.line_height->value);
  add(t.weight.value_or(0)), add(t.italic.value_or(false)), add(t.no_wrap.value_or(false));
}

// A digest of what a subtree's layout reads, in two independent lanes of
// 64 bits, of which a key keeps 112: two subtrees laid out alike by
// mistake would take a chance of one in 2^112.
class Print {
 public:
  // Frames print thousands of elements: a multiply per lane and word, the
  // lanes mixed through only at the end.
  void word(uint64_t w) {
    a_ = (a_ ^ w) * 0x9E3779B97F4A7C15ull;
    a_ ^= a_ >> 32;
    b_ = (b_ + w) * 0xC2B2AE3D27D4EB4Full;
    b_ = b_ << 27 | b_ >> 37;
  }
  static uint64_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  void f2(float x, float y) { word(bits(x) << 32 | bits(y)); }
  // The lengths' kinds in one word, their values two to a word: a frame
  // prints some twenty lengths of every element it keeps.
  template <size_t N>
  void lengths(const Length* const (&ls)[N]) {
    static_assert(N <= 32);
    uint64_t kinds = 0;
    for (size_t i = 0; i < N; i++) kinds |= uint64_t(ls[i]->kind) << (2 * i);
    word(kinds);
    for (size_t i = 0; i < N; i += 2) word(bits(ls[i]->value) << 32 | (i + 1 < N ? bits(ls[i + 1]->value) : 0));
  }
  std::pair<uint64_t, uint64_t> lanes() const { return {a_, b_}; }
  void bytes(std::string_view t) {
    word(t.size());
    for (size_t i = 0; i < t.size(); i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, t.data() + i, std::min<size_t>(8, t.size() - i));
      word(w);
    }
  }
  // 112 bits of the two lanes after a mark no key a caller writes starts
  // with: short enough to be held inside the string, as every subtree that
  // reuses its layout makes one in each frame.
  std::string key() const {
    uint64_t a = mix(a_ ^ b_ >> 1), b = mix(b_ + a_);
    std::string out(1 + sizeof a + 6, '\1');
    std::memcpy(out.data() + 1, &a, sizeof a);
    std::memcpy(out.data() + 1 + sizeof a, &b, 6);
    return out;
  }

 private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  // Drawn once a process: a text a program in a pane sets (its title)
  // cannot be chosen to print as another laid out before it.
  static const std::pair<uint64_t, uint64_t>& seed() {
    static const std::pair<uint64_t, uint64_t> s = [] {
      std::random_device r;
      auto draw = [&] { return uint64_t(r()) << 32 | r(); };
      return std::pair<uint64_t, uint64_t>{draw(), draw()};
    }();
    return s;
  }
  uint64_t a_ = seed().first, b_ = seed().second;
};

// The digest of a list of fallback fonts, kept for the list last met: a
// frame's texts share one list, whose names are longer than the rest of
// what a text prints.
void print_fallbacks(const FontList& f, Print& p) {
  struct Last {
    std::string joined;
    std::pair<uint64_t, uint64_t> print;
  };
  thread_local Last last;
  const std::string& joined = f.joined();
  if (last.print == std::pair<uint64_t, uint64_t>{} || joined != last.joined) {
    Print q;
    q.bytes(joined);
    last = {joined, q.lanes()};
  }
  p.word(last.print.first);
  p.word(last.print.second);
}

void print_text_style(const TextStyle& t, Print& p) {
  // Which fields are set, and the small ones' values, in one word.
  auto set = [](const auto& o, int bit) { return uint64_t(o.has_value()) << bit; };
  auto flag = [](const std::optional<bool>& o, int bit) { return uint64_t(o.value_or(false)) << bit; };
  p.word(set(t.family, 0) | set(t.fallbacks, 1) | set(t.size, 2) | set(t.weight, 3) | set(t.italic, 4) |
         set(t.color, 5) | set(t.line_height, 6) | set(t.underline, 7) | set(t.strikethrough, 8) |
         set(t.underline_color, 9) | set(t.background, 10) | set(t.no_wrap, 11) | set(t.ellipsis, 12) |
         flag(t.italic, 13) | flag(t.underline, 14) | flag(t.strikethrough, 15) | flag(t.no_wrap, 16) |
         flag(t.ellipsis, 17) | uint64_t(t.size ? t.size->kind : 0) << 18 |
         uint64_t(t.line_height ? t.line_height->kind : 0) << 20 | uint64_t(uint32_t(t.weight.value_or(0))) << 32);
  if (t.family) p.bytes(*t.family);
  if (t.fallbacks) print_fallbacks(*t.fallbacks, p);
  if (t.size || t.line_height) p.f2(t.size ? t.size->value : 0, t.line_height ? t.line_height->value : 0);
  for (const std::optional<Color>* c : {&t.color, &t.underline_color, &t.background})
    if (*c) p.f2((*c)->r, (*c)->g), p.f2((*c)->b, (*c)->a);
}

// Everything the layout reads of a subtree, styles as inherited (the
// colours too: a text's shaped line carries them; a box's text style
// counts only through the texts that inherited it); false when the
// subtree holds an element that lays itself out, whose size no digest can
// tell.
bool print_subtree(const Element& e, Print& p) {
  if (e.kind == ElementKind::custom) return false;
  const Style& s = e.style;
  p.word(uint64_t(e.kind) | uint64_t(s.hidden) << 8 | uint64_t(s.direction) << 16 | uint64_t(s.wrap) << 24 |
         uint64_t(s.position) << 32 | uint64_t(s.align_items) << 40 | uint64_t(s.justify) << 48 |
         uint64_t(e.fault_boundary) << 56);
  p.word(uint64_t(s.overflow_x) | uint64_t(s.overflow_y) << 8 |
         uint64_t(s.align_self ? uint64_t(*s.align_self) + 1 : 0) << 16 | uint64_t(s.rem_size.has_value()) << 24 |
         uint64_t(Print::bits(s.rem_size.value_or(0))) << 32);
  p.f2(s.grow, s.shrink), p.f2(s.gap_x, s.gap_y);
  p.f2(s.border.top, s.border.right), p.f2(s.border.bottom, s.border.left);
  const Length* const lens[] = {&s.basis,         &s.width,         &s.height,         &s.min_width,
                                &s.min_height,    &s.max_width,     &s.max_height,     &s.padding.top,
                                &s.padding.right, &s.padding.bottom, &s.padding.left,  &s.margin.top,
                                &s.margin.right,  &s.margin.bottom, &s.margin.left};
  p.lengths(lens);
  if (s.position == Position::absolute) {
    const Length* const insets[] = {&s.top, &s.right, &s.bottom, &s.left};
    p.lengths(insets);
  }
  if (e.kind == ElementKind::text) {
    print_text_style(s.text, p);
    p.bytes(e.text);
    p.word(e.runs.size());
    for (const TextRunStyle& r : e.runs) {
      p.word(r.len);
      print_text_style(r.style, p);
    }
  }
  if (e.kind == ElementKind::image) {
    const auto& image = e.extras().image;
    p.word(image ? uint64_t(uint32_t(image->w)) << 32 | uint32_t(image->h) : ~0ull);
  }
  p.word(e.children.size());
  for (const Element& c : e.children)
    if (!print_subtree(c, p)) return false;
  return true;
}

void record(const Element& e, std::vector<LaidOut>& out) {
  out.push_back({e.bounds, e.content_size, e.shaped, e.wrapped, e.line_height, e.font_size});
  for (const Element& c : e.children) record(c, out);
}

size_t count(const Element& e) {
  size_t n = 1;
  for (const Element& c : e.children) n += count(c);
  return n;
}

void restore(Element& e, const std::vector<LaidOut>& from, size_t& i, bool root) {
  const LaidOut& l = from[i++];
  // The root's place is its parent's to give.
  if (root) e.bounds.w = l.bounds.w, e.bounds.h = l.bounds.h;
  else e.bounds = l.bounds;
  e.content_size = l.content_size;
  e.shaped = l.shaped;
  e.wrapped = l.wrapped;
  e.line_height = l.line_height;
  e.font_size = l.font_size;
  for (Element& c : e.children) restore(c, from, i, false);
}

struct Edges4 {
  float top = 0, right = 0, bottom = 0, left = 0;
  float h() const { return left + right; }
  float v() const { return top + bottom; }
};

struct FlexItem {
  Element* e;
  Edges4 margin;
  float basis, min, max, main, cross = 0;
  float grow, shrink;
  bool frozen = false;
  Align align;
  int violated = 0;
  // A column's item that neither stretches nor has a width of its own
  // takes the width it fits in (its widest line, but no wider than the
  // column or its own maximum, and no narrower than its longest word), and
  // is measured at that width: text wrapped narrower than it was measured
  // would run into what follows it.
  Opt fit_cross;
  // A column's automatic minimum not measured yet: it is no more than
  // the item's own main size (held in `min` meanwhile), so it is
  // measured only once the item is to be made smaller than that.
  bool min_pending = false;
  Opt pending_cross;
};

// Vectors lent to one container's layout at a time and given back when it
// is done: containers nest as deep as the tree, so a pass allocates per
// level of nesting instead of per container.
template <class T>
struct Lent {
  explicit Lent(std::vector<std::vector<T>>& pool) : pool(pool) {
    if (!pool.empty()) {
      v = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~Lent() {
    v.clear();
    // Out of memory, the vector is freed instead: layout faults unwind
    // through here.
    try {
      pool.push_back(std::move(v));
    } catch (...) {
    }
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  std::vector<std::vector<T>>& pool;
  std::vector<T> v;
};

class Engine {
 public:
  Engine(TextSystem& text, LayoutCache* cache)
      : text_(text), cache_(cache), shares_known_(cache && !cache->impl->known_busy),
        known_(shares_known_ ? cache->impl->known : own_known_) {
    if (shares_known_) cache_->impl->known_busy = true;
    known_.begin();
  }
  ~Engine() {
    known_.end();
    if (shares_known_) cache_->impl->known_busy = false;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Size place(Element& e, Opt w, Opt h, Opt pw, Opt ph, float rem, bool measure) {
    return guarded(e, [&] { return place_unguarded(e, w, h, pw, ph, rem, measure); });
  }

 private:
  // A fault inside a boundary is told as the boundary's.
  template <class F>
  auto guarded(const Element& e, F&& f) -> decltype(f()) {
    if (!e.fault_boundary) return f();
    try {
      return f();
    } catch (const LayoutFault&) {
      throw;
    } catch (const std::exception& x) {
      throw LayoutFault{&e, x.what()};
    } catch (...) {
      throw LayoutFault{&e, "an unknown error"};
    }
  }
  Size place_unguarded(Element& e, Opt w, Opt h, Opt pw, Opt ph, float rem, bool measure);
  float min_content_unguarded(Element& e, Opt pw, float rem, bool own_width);
  Size layout_text(Element& e, Opt w, float rem);
  Size layout_flex(Element& e, Opt w, Opt h, Opt pw, float rem);
  Memo& memo(Element& e) { return known_[&e].memo; }
  void forget_placed_below(Element& e) {
    for (Element& c : e.children) {
      known_[&c].memo.placed.reset();
      forget_placed_below(c);
    }
  }
  // A text's runs, made once per layout: a text of many styled pieces is
  // measured and placed several times.
  const std::vector<TextRun>& runs_of(const Element& e, float /*rem*/) {
    Known& k = known_[&e];
    if (!k.has_runs) {
      text_runs_into(e, k.runs);
      k.has_runs = true;
    }
    return k.runs;
  }
  // The main size of an item's content alone, its own main size set aside.
  // Kept per room asked: a container laid out for several rooms asks for
  // its items' content each time, and measuring a nested item again lays
  // out its whole subtree again, so nested splits would cost exponentially
  // in their depth.
  float content_main(Element& c, bool row, Opt cross, Opt pw, Opt ph, float rem) {
    ContentEntry key{row, cross, pw, ph, rem, 0};
    for (const ContentEntry& k : known_[&c].contents)
      if (k == key) return k.main;
    Length& main_len = row ? c.style.width : c.style.height;
    Length saved = main_len;
    main_len = Length{};
    known_[&c].memo = Memo{};
    Size r = place(c, row ? std::nullopt : cross, row ? cross : std::nullopt, pw, ph, rem, true);
    main_len = saved;
    known_[&c].memo = Memo{};
    key.main = row ? r.w : r.h;
    known_[&c].contents.push_back(key);
    return key.main;
  }

  // The narrowest width an element can be laid out in without overflowing
  // what cannot be broken (CSS's min-content width): its longest word for a
  // text, the sum of what a row's items can shrink to, the widest of a
  // column's children.
  // With own_width false the element's own width is set aside (what its
  // content alone needs).
  float min_content_w(Element& e, Opt pw, float rem, bool own_width = true);
  // What a flex item of a row can shrink to when its minimum is automatic.
  float auto_min_w(Element& c, Opt pw, float rem);

  TextSystem& text_;
  LayoutCache* cache_;
  bool shares_known_;
  KnownByElement own_known_;
  KnownByElement& known_;
  std::vector<std::vector<FlexItem>> flex_items_;
  std::vector<std::vector<std::pair<size_t, size_t>>> flex_lines_;
  std::vector<std::vector<float>> line_crosses_;
  std::string style_scratch_;
};

float clampf(float v, Opt lo, Opt hi) {
  if (hi) v = std::min(v, *hi);
  if (lo) v = std::max(v, *lo);
  return v;
}

Edges4 resolve_edges(const LengthEdges& e, Opt base, float rem) {
  return {e.top.resolve(base, rem).value_or(0), e.right.resolve(base, rem).value_or(0),
          e.bottom.resolve(base, rem).value_or(0), e.left.resolve(base, rem).value_or(0)};
}

bool is_percent(const Length& l) { return l.kind == Length::percent; }
// Whether the element's own layout reads its parent's inner width (its
// padding resolves against it too) or its inner height.
bool percent_of_width(const Style& s) {
  return is_percent(s.width) || is_percent(s.min_width) || is_percent(s.max_width) || is_percent(s.padding.top) ||
         is_percent(s.padding.right) || is_percent(s.padding.bottom) || is_percent(s.padding.left);
}
bool percent_of_height(const Style& s) {
  return is_percent(s.height) || is_percent(s.min_height) || is_percent(s.max_height);
}

Edges4 frame_of(const Style& s, Opt pw, float rem) {
  Edges4 p = resolve_edges(s.padding, pw, rem);
  return {p.top + s.border.top, p.right + s.border.right, p.bottom + s.border.bottom, p.left + s.border.left};
}

}  // namespace

std::vector<TextRun> text_runs(const Element& e, float /*rem*/) {
  std::vector<TextRun> out;
  text_runs_into(e, out);
  return out;
}

Size Engine::layout_text(Element& e, Opt w, float rem) {
  const TextStyle& t = e.style.text;
  float size = font_px(t, rem);
  e.font_size = size;
  e.line_height = t.line_height ? t.line_height->resolve(size, rem).value_or(size * 1.25f) : std::round(size * 1.25f);
  const auto& runs = runs_of(e, rem);
  e.wrapped.clear();
  if (t.no_wrap.value_or(false) || !w) {
    auto line = text_.layout_line(e.text, size, runs);
    float width = line->width;
    if (w && t.ellipsis.value_or(false) && width > *w) {
      line = text_.ellipsize(e.text, size, runs, *w);
      width = line->width;
    }
    e.shaped = line;
    return {w.value_or(width), e.line_height};
  }
  e.shaped.reset();
  e.wrapped = text_.wrap(e.text, size, runs, *w);
  float widest = 0;
  for (auto& l : e.wrapped) widest = std::max(widest, l.line->width);
  return {*w, e.line_height * float(std::max<size_t>(1, e.wrapped.size()))};
}

// An element that clips its overflow, or whose text gives way with an
// ellipsis, can be made as narrow as asked.
static bool gives_way_in_width(const Element& c) {
  const Style& cs = c.style;
  return cs.overflow_x != Overflow::visible || (c.kind == ElementKind::text && cs.text.ellipsis.value_or(false)) ||
         c.kind == ElementKind::canvas;
}

float Engine::auto_min_w(Element& c, Opt pw, float rem) {
  const Style& cs = c.style;
  if (Opt lo = cs.min_width.resolve(pw, rem)) return *lo;
  if (gives_way_in_width(c)) return 0;
  float content = min_content_w(c, pw, rem, false);
  Opt given = cs.width.resolve(pw, rem);
  return given ? std::min(*given, content) : content;
}

float Engine::min_content_w(Element& e, Opt pw, float rem, bool own_width) {
  return guarded(e, [&] { return min_content_unguarded(e, pw, rem, own_width); });
}

float Engine::min_content_unguarded(Element& e, Opt pw, float rem, bool own_width) {
  if (e.style.rem_size) rem = *e.style.rem_size;
  const Style& s = e.style;
  Opt given = own_width ? s.width.resolve(pw, rem) : std::nullopt;
  if (given) return clampf(*given, s.min_width.resolve(pw, rem), s.max_width.resolve(pw, rem));
  if (const auto& m = known_[&e].min_content; m && m->first == pw) return m->second;
  Edges4 f = frame_of(s, pw, rem);
  float out = 0;
  switch (e.kind) {
    case ElementKind::text: {
      const TextStyle& t = s.text;
      float size = font_px(t, rem);
      const auto& runs = runs_of(e, rem);
      float inner = t.no_wrap.value_or(false) ? text_.layout_line(e.text, size, runs)->width
                                              : text_.min_content_width(e.text, size, runs);
      out = inner + f.h();
      break;
    }
    case ElementKind::custom: {
      LayoutInput in{std::nullopt, std::nullopt, rem, true};
      const auto& custom = e.extras().custom;
      out = (custom ? custom->request_layout(in, text_).w : 0) + f.h();
      break;
    }
    case ElementKind::image: {
      const auto& image = e.extras().image;
      out = image ? float(image->w) : 0;
      break;
    }
    default: {
      Opt inner_w = pw ? Opt(std::max(0.0f, *pw - f.h())) : std::nullopt;
      bool row = s.direction == FlexDirection::row && !s.wrap;
      float sum = 0, widest = 0;
      size_t n = 0;
      for (Element& c : e.children) {
        if (c.style.hidden || c.style.position == Position::absolute) continue;
        float m = resolve_edges(c.style.margin, inner_w, rem).h();
        // What gives way adds only its own minimum, as it does when shrunk.
        float w = gives_way_in_width(c) ? auto_min_w(c, inner_w, rem) : min_content_w(c, inner_w, rem);
        w += m;
        sum += w;
        widest = std::max(widest, w);
        n++;
      }
      out = (row ? sum + s.gap_x * float(n ? n - 1 : 0) : widest) + f.h();
      break;
    }
  }
  out = clampf(out, s.min_width.resolve(pw, rem), s.max_width.resolve(pw, rem));
  known_[&e].min_content = std::pair<Opt, float>{pw, out};
  return out;
}

Size Engine::place_unguarded(Element& e, Opt w, Opt h, Opt pw, Opt ph, float rem, bool measure) {
  if (e.style.rem_size) rem = *e.style.rem_size;
  // The bases an element's own percentages would resolve against are part
  // of what it was laid out for only when it has such percentages: what
  // its children get is its own inner size.
  CacheEntry key{w, h, percent_of_width(e.style) ? pw : std::nullopt, percent_of_height(e.style) ? ph : std::nullopt,
                 rem, {}};
  Memo& m = memo(e);
  if (const CacheEntry* c = m.find(key); c && (measure || (m.placed && *m.placed == key))) return c->size;
  std::vector<CachedLayout>* cached = nullptr;
  const std::string* cache_key = e.cache_key.empty() ? nullptr : &e.cache_key;
  if (cache_ && e.reuses_layout) {
    std::optional<std::string>& print = known_[&e].print;
    if (!print) {
      Print p;
      p.bytes(e.cache_key);
      print = print_subtree(e, p) ? p.key() : std::string();
    }
    cache_key = print->empty() ? nullptr : &*print;
  }
  if (cache_ && cache_key) {
    cached = &cache_->impl->entries(*cache_key);
    // Spelled out where the last look left its room: a frame looks up
    // every kept subtree, and finds most.
    std::string& own_style = style_scratch_;
    layout_style_into(e, own_style);
    for (const CachedLayout& c : *cached)
      if (c.key == key && c.style == own_style && c.nodes.size() == count(e)) {
        size_t i = 0;
        restore(e, c.nodes, i, true);
        // The elements below now hold the layout of the room it was kept
        // for, not of the room their memos say they were last placed in:
        // an ancestor laid out afresh later in this pass must place them
        // again.
        forget_placed_below(e);
        key.size = c.key.size;
        m.add(key);
        m.placed = key;
        return key.size;
      }
  }

  const Style& s = e.style;
  Opt width = w ? w : s.width.resolve(pw, rem);
  Opt height = h ? h : s.height.resolve(ph, rem);
  if (width && !w) width = clampf(*width, s.min_width.resolve(pw, rem), s.max_width.resolve(pw, rem));
  if (height && !h) height = clampf(*height, s.min_height.resolve(ph, rem), s.max_height.resolve(ph, rem));
  Edges4 f = frame_of(s, pw, rem);
  auto lay = [&](Opt room) -> Size {
    switch (e.kind) {
      case ElementKind::text: {
        Size t = layout_text(e, room ? Opt(std::max(0.0f, *room - f.h())) : std::nullopt, rem);
        return {room.value_or(t.w + f.h()), height.value_or(t.h + f.v())};
      }
      case ElementKind::custom: {
        LayoutInput in{room ? Opt(*room - f.h()) : std::nullopt, height ? Opt(*height - f.v()) : std::nullopt, rem,
                       measure};
        const auto& custom = e.extras().custom;
        Size c = custom ? custom->request_layout(in, text_) : Size{};
        return {room.value_or(c.w + f.h()), height.value_or(c.h + f.v())};
      }
      case ElementKind::image: {
        const auto& image = e.extras().image;
        Size n = image ? Size{float(image->w), float(image->h)} : Size{};
        return {room.value_or(n.w), height.value_or(n.h)};
      }
      case ElementKind::icon:
      case ElementKind::canvas:
      case ElementKind::div:
        break;
    }
    return layout_flex(e, room, height, pw, rem);
  };
  Size out = lay(width);
  // Content wider than an open width's limit is laid out again at the
  // limit: its text wraps there, and the height holds every line.
  if (!width && e.kind != ElementKind::image)
    if (Opt hi = s.max_width.resolve(pw, rem); hi && out.w >= *hi)
      out = lay(clampf(*hi, s.min_width.resolve(pw, rem), hi));
  e.bounds.w = out.w;
  e.bounds.h = out.h;
  key.size = out;
  m.add(key);
  m.placed = key;
  if (cached) {
    if (cache_->impl->counting) cache_->impl->fresh_keys.insert(*cache_key);
    std::string own_style;
    layout_style_into(e, own_style);
    std::erase_if(*cached, [&](const CachedLayout& c) { return c.key == key && c.style == own_style; });
    // A few sizes asked for at once (measuring, then placing) are kept;
    // more than that is a resize in progress.
    if (cached->size() >= 4) cached->erase(cached->begin());
    cached->push_back({key, std::move(own_style), {}});
    record(e, cached->back().nodes);
  }
  return out;
}

Size Engine::layout_flex(Element& e, Opt width, Opt height, Opt pw, float rem) {
  const Style& s = e.style;
  bool row = s.direction == FlexDirection::row;
  Edges4 f = frame_of(s, pw, rem);
  Opt inner_w = width ? Opt(std::max(0.0f, *width - f.h())) : std::nullopt;
  Opt inner_h = height ? Opt(std::max(0.0f, *height - f.v())) : std::nullopt;
  Opt main_size = row ? inner_w : inner_h;
  Opt cross_size = row ? inner_h : inner_w;
  float gap_main = row ? s.gap_x : s.gap_y;
  float gap_cross = row ? s.gap_y : s.gap_x;

  Lent<FlexItem> items_lease(flex_items_);
  std::vector<FlexItem>& items = items_lease.v;
  items.reserve(e.children.size());
  // Lays a child out with its main and cross sizes (either may be open).
  auto child_place = [&](Element& c, Opt main, Opt cross, bool measure) {
    Opt cw = row ? main : cross, ch = row ? cross : main;
    Size r = place(c, cw, ch, inner_w, inner_h, rem, measure);
    return std::pair<float, float>{row ? r.w : r.h, row ? r.h : r.w};
  };
  // An item's main size kept within its limits; a pending minimum counts
  // only below its bound.
  auto clamp_item = [&](FlexItem& it, float v) {
    if (it.min_pending && std::min(v, it.max) < it.min) {
      it.min = std::min(it.min, content_main(*it.e, row, it.pending_cross, inner_w, inner_h, rem));
      it.min_pending = false;
    }
    return clampf(v, it.min, it.max);
  };
  for (Element& c : e.children) {
    const Style& cs = c.style;
    if (cs.hidden || cs.position == Position::absolute) continue;
    FlexItem it{&c, resolve_edges(cs.margin, inner_w, rem), 0, 0, 1e30f, 0, 0, cs.grow, cs.shrink, false,
            cs.align_self.value_or(s.align_items), 0};
    float mmain = row ? it.margin.h() : it.margin.v();
    float mcross = row ? it.margin.v() : it.margin.h();
    const Length& main_len = row ? cs.width : cs.height;
    const Length& cross_len = row ? cs.height : cs.width;
    Opt main_pct = row ? inner_w : inner_h;
    Opt cross_pct = row ? inner_h : inner_w;
    Opt stretch_cross;
    if (cross_len.is_auto() && it.align == Align::stretch && cross_size && !s.wrap)
      stretch_cross = std::max(0.0f, *cross_size - mcross);
    Opt fixed_cross = cross_len.resolve(cross_pct, rem);
    if (!fixed_cross) fixed_cross = stretch_cross;
    if (!fixed_cross && !row) {
      Opt limit = cs.max_width.resolve(inner_w, rem);
      if (cross_size && !s.wrap) limit = std::min(limit.value_or(1e30f), std::max(0.0f, *cross_size - mcross));
      if (limit) {
        float natural = child_place(c, std::nullopt, std::nullopt, true).second;
        if (natural > *limit) {
          it.fit_cross = std::max(*limit, auto_min_w(c, inner_w, rem));
          fixed_cross = it.fit_cross;
        }
      }
    }
    Opt b = cs.basis.resolve(main_pct, rem);
    if (!b) b = main_len.resolve(main_pct, rem);
    Opt content;
    if (!b) {
      content = child_place(c, std::nullopt, fixed_cross, true).first;
      b = content;
    }
    it.basis = *b;
    Opt lo = (row ? cs.min_width : cs.min_height).resolve(main_pct, rem);
    Opt hi = (row ? cs.max_width : cs.max_height).resolve(main_pct, rem);
    if (!lo && row) {
      // The automatic minimum of a row's item: no narrower than its
      // min-content width (text wraps down to its longest word), unless it
      // clips its overflow or its text gives way with an ellipsis.
      lo = auto_min_w(c, inner_w, rem);
    } else if (!lo) {
      // The automatic minimum: no smaller than the content, unless the item
      // clips its overflow or its text gives way with an ellipsis.
      bool clips = (row ? cs.overflow_x : cs.overflow_y) != Overflow::visible;
      bool gives = c.kind == ElementKind::text && cs.text.ellipsis.value_or(false);
      if (clips || gives || c.kind == ElementKind::canvas) {
        lo = 0;
      } else {
        Opt given = main_len.resolve(main_pct, rem);
        if (given && !content) {
          it.min_pending = true;
          it.pending_cross = fixed_cross;
          lo = given;
        } else {
          if (!content) content = content_main(c, row, fixed_cross, inner_w, inner_h, rem);
          lo = given ? std::min(*given, *content) : *content;
        }
      }
    }
    it.min = *lo;
    it.max = hi.value_or(1e30f);
    it.main = clamp_item(it, it.basis);
    (void)mmain;
    items.push_back(it);
  }

  // Lines.
  Lent<std::pair<size_t, size_t>> lines_lease(flex_lines_);
  std::vector<std::pair<size_t, size_t>>& lines = lines_lease.v;
  {
    size_t start = 0;
    float used = 0;
    for (size_t i = 0; i < items.size(); i++) {
      float outer = items[i].main + (row ? items[i].margin.h() : items[i].margin.v());
      if (s.wrap && main_size && i > start && used + gap_main + outer > *main_size) {
        lines.push_back({start, i});
        start = i;
        used = 0;
      }
      used += (i > start ? gap_main : 0) + outer;
    }
    if (start < items.size() || lines.empty()) lines.push_back({start, items.size()});
  }

  // Flexible lengths, per line.
  for (auto [a, z] : lines) {
    if (!main_size) break;
    float fixed = gap_main * float(z > a ? z - a - 1 : 0);
    float sum_basis = 0;
    for (size_t i = a; i < z; i++) {
      fixed += row ? items[i].margin.h() : items[i].margin.v();
      sum_basis += items[i].main;
    }
    bool growing = *main_size - fixed - sum_basis > 0;
    for (size_t i = a; i < z; i++) {
      FlexItem& it = items[i];
      it.frozen = growing ? it.grow == 0 || it.basis > it.main : it.shrink == 0 || it.basis < it.main;
      if (it.frozen) continue;
      it.main = it.basis;
    }
    for (int round = 0; round < 16; round++) {
      float used = fixed, grow = 0, scaled = 0;
      for (size_t i = a; i < z; i++) {
        FlexItem& it = items[i];
        used += it.frozen ? it.main : it.basis;
        if (!it.frozen) {
          grow += it.grow;
          scaled += it.shrink * it.basis;
        }
      }
      float free = *main_size - used;
      float violation = 0;
      bool any = false;
      for (size_t i = a; i < z; i++) {
        FlexItem& it = items[i];
        if (it.frozen) continue;
        any = true;
        float target = it.basis;
        if (growing && grow > 0) target += (grow < 1 ? free * grow : free) * it.grow / grow;
        else if (!growing && scaled > 0) target += free * it.shrink * it.basis / scaled;
        float clamped = clamp_item(it, target);
        violation += clamped - target;
        it.violated = clamped > target ? 1 : clamped < target ? -1 : 0;
        it.main = clamped;
      }
      if (!any || std::abs(violation) < 1e-4f) break;
      for (size_t i = a; i < z; i++) {
        FlexItem& it = items[i];
        if (it.frozen) continue;
        if ((violation > 0 && it.violated > 0) || (violation < 0 && it.violated < 0)) it.frozen = true;
      }
    }
  }

  // Cross sizes and lines' cross extents.
  Lent<float> cross_lease(line_crosses_);
  std::vector<float>& line_cross = cross_lease.v;
  for (auto [a, z] : lines) {
    float lc = 0;
    for (size_t i = a; i < z; i++) {
      FlexItem& it = items[i];
      const Style& cs = it.e->style;
      float mcross = row ? it.margin.v() : it.margin.h();
      Opt fixed = (row ? cs.height : cs.width).resolve(row ? inner_h : inner_w, rem);
      if (fixed) it.cross = *fixed;
      else if (it.align == Align::stretch && cross_size && lines.size() == 1) it.cross = std::max(0.0f, *cross_size - mcross);
      else if (it.fit_cross) it.cross = *it.fit_cross;
      else it.cross = child_place(*it.e, it.main, std::nullopt, true).second;
      lc = std::max(lc, it.cross + mcross);
    }
    if (lines.size() == 1 && cross_size) lc = *cross_size;
    line_cross.push_back(lc);
  }
  // Stretched items of wrapped or open-cross lines take their line's extent.
  for (size_t l = 0; l < lines.size(); l++) {
    for (size_t i = lines[l].first; i < lines[l].second; i++) {
      FlexItem& it = items[i];
      const Style& cs = it.e->style;
      if (it.align == Align::stretch && (row ? cs.height : cs.width).is_auto())
        it.cross = std::max(0.0f, line_cross[l] - (row ? it.margin.v() : it.margin.h()));
      Opt lo = (row ? cs.min_height : cs.min_width).resolve(row ? inner_h : inner_w, rem);
      Opt hi = (row ? cs.max_height : cs.max_width).resolve(row ? inner_h : inner_w, rem);
      it.cross = clampf(it.cross, lo, hi);
      child_place(*it.e, it.main, it.cross, false);
    }
  }

  // The container's own size.
  float content_main = 0, content_cross = 0;
  for (size_t l = 0; l < lines.size(); l++) {
    float used = 0;
    for (size_t i = lines[l].first; i < lines[l].second; i++)
      used += items[i].main + (row ? items[i].margin.h() : items[i].margin.v()) + (i > lines[l].first ? gap_main : 0);
    content_main = std::max(content_main, used);
    content_cross += line_cross[l] + (l ? gap_cross : 0);
  }
  float W = width.value_or((row ? content_main : content_cross) + f.h());
  float H = height.value_or((row ? content_cross : content_main) + f.v());
  if (!width) W = clampf(W, s.min_width.resolve(std::nullopt, rem), s.max_width.resolve(std::nullopt, rem));
  if (!height) H = clampf(H, s.min_height.resolve(std::nullopt, rem), s.max_height.resolve(std::nullopt, rem));
  float main_avail = row ? W - f.h() : H - f.v();

  // Positions, relative to this element's border box.
  float cross_pos = row ? f.top : f.left;
  float content_w = 0, content_h = 0;
  for (size_t l = 0; l < lines.size(); l++) {
    auto [a, z] = lines[l];
    float used = 0;
    for (size_t i = a; i < z; i++) used += items[i].main + (row ? items[i].margin.h() : items[i].margin.v());
    float gaps = gap_main * float(z > a ? z - a - 1 : 0);
    float free = main_avail - used - gaps;
    float pos = 0, between = gap_main;
    size_t n = z - a;
    switch (s.justify) {
      case Justify::start: break;
      case Justify::end: pos = free; break;
      case Justify::center: pos = free / 2; break;
      case Justify::space_between: if (n > 1 && free > 0) between += free / float(n - 1); break;
      case Justify::space_around: if (n && free > 0) { pos = free / float(2 * n); between += free / float(n); } break;
    }
    pos += row ? f.left : f.top;
    for (size_t i = a; i < z; i++) {
      FlexItem& it = items[i];
      float m_before = row ? it.margin.left : it.margin.top;
      float m_after = row ? it.margin.right : it.margin.bottom;
      float c_before = row ? it.margin.top : it.margin.left;
      float c_outer = it.cross + (row ? it.margin.v() : it.margin.h());
      float c = cross_pos + c_before;
      if (it.align == Align::end) c = cross_pos + line_cross[l] - c_outer + c_before;
      else if (it.align == Align::center) c = cross_pos + (line_cross[l] - c_outer) / 2 + c_before;
      float x = row ? pos + m_before : c, y = row ? c : pos + m_before;
      it.e->bounds.x = x;
      it.e->bounds.y = y;
      content_w = std::max(content_w, x + it.e->bounds.w - f.left);
      content_h = std::max(content_h, y + it.e->bounds.h - f.top);
      pos += m_before + it.main + m_after + between;
    }
    cross_pos += line_cross[l] + gap_cross;
  }
  e.content_size = {content_w, content_h};

  // Absolute children, in the padding box.
  float pb_w = W - s.border.left - s.border.right, pb_h = H - s.border.top - s.border.bottom;
  for (Element& c : e.children) {
    const Style& cs = c.style;
    if (cs.hidden || cs.position != Position::absolute) continue;
    Edges4 mg = resolve_edges(cs.margin, pb_w, rem);
    Opt l = cs.left.resolve(pb_w, rem), r = cs.right.resolve(pb_w, rem);
    Opt t = cs.top.resolve(pb_h, rem), b = cs.bottom.resolve(pb_h, rem);
    Opt cw = cs.width.resolve(pb_w, rem), ch = cs.height.resolve(pb_h, rem);
    if (!cw && l && r) cw = std::max(0.0f, pb_w - *l - *r - mg.h());
    if (!ch && t && b) ch = std::max(0.0f, pb_h - *t - *b - mg.v());
    Size sz = place(c, cw, ch, pb_w, pb_h, rem, false);
    float x = l ? *l + mg.left : r ? pb_w - *r - mg.right - sz.w : f.left - s.border.left;
    float y = t ? *t + mg.top : b ? pb_h - *b - mg.bottom - sz.h : f.top - s.border.top;
    c.bounds.x = x + s.border.left;
    c.bounds.y = y + s.border.top;
  }
  for (Element& c : e.children)
    if (c.style.hidden) c.bounds = {};
  return {W, H};
}

namespace {
void inherit_down(Element& e, const TextStyle& from) {
  e.style.text.inherit(from);
  for (Element& c : e.children) inherit_down(c, e.style.text);
}
}  // namespace

Size measure_alone(const Element& e, const TextStyle& inherited, TextSystem& text, float rem) {
  Element copy = e;
  inherit_down(copy, inherited);
  Engine engine(text, nullptr);
  return engine.place(copy, std::nullopt, std::nullopt, std::nullopt, std::nullopt, rem, true);
}

void layout_tree(Element& root, Size window, TextSystem& text, float rem, LayoutCache* cache) {
  Engine engine(text, cache);
  engine.place(root, window.w, window.h, window.w, window.h, rem, false);
  root.bounds.x = 0;
  root.bounds.y = 0;
}

}  // namespace ui
