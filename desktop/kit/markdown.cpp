#include "desktop/kit/markdown.hpp"

#include <md4c.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "desktop/ui/core/list.hpp"

UI_REGISTER_UNIT_ACTION(markdown, Copy);
UI_REGISTER_UNIT_ACTION(markdown, SelectAll);

namespace kit {

using namespace ui;

namespace {

// md4c calls back as it walks the text; we keep a stack of open blocks and
// of open spans. Past the depth limits, blocks and spans are not opened:
// their text joins the innermost one that is.
struct Builder {
  MdDocument doc;
  // Set from another thread when the parse is no longer wanted.
  const std::atomic<bool>* stop = nullptr;
  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
  // Where asked: the offset in `src` of each top-level block's first text
  // (npos: none).
  std::vector<size_t>* starts = nullptr;
  std::string_view src;
  std::vector<MdBlock*> stack{&doc.root};
  // The text and runs of each open block so far, by depth: kept apart and
  // given to the block once it closes, so each block allocates its text
  // and runs once, not once per span.
  struct Open {
    std::string text;
    std::vector<MdRun> runs;
  };
  std::vector<Open> open{1};
  int skipped_blocks = 0;
  struct Span {
    MD_SPANTYPE type;
    int link;
  };
  std::vector<Span> spans;
  int skipped_spans = 0;

  MdBlock& top() { return *stack.back(); }
  Open& cur() { return open[stack.size() - 1]; }

  // What an open block took in becomes its own.
  void settle(MdBlock& b, Open& o) {
    b.text.assign(o.text);
    b.runs.assign(o.runs.begin(), o.runs.end());
    o.text.clear();
    o.runs.clear();
  }
  // After the walk: the document's own text, and that of any block md4c
  // left open (it stops early only on a fault).
  void finish() {
    for (size_t d = stack.size(); d-- > 0;) settle(*stack[d], open[d]);
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_DOC) return;
    if (type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) return;
    if (int(stack.size()) > markdown_max_block_depth) {
      skipped_blocks++;
      if (std::string& t = cur().text; !t.empty() && t.back() != '\n') t += '\n';
      return;
    }
    if (starts && stack.size() == 1) starts->push_back(std::string_view::npos);
    // Made in place: a document has thousands of blocks.
    MdBlock& b = top().children.emplace_back();
    switch (type) {
      case MD_BLOCK_QUOTE: b.kind = MdKind::quote; break;
      case MD_BLOCK_UL: b.kind = MdKind::list; break;
      case MD_BLOCK_OL:
        b.kind = MdKind::list;
        b.ordered = true;
        b.start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        break;
      case MD_BLOCK_LI: {
        b.kind = MdKind::item;
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (d->is_task) b.task = d->task_mark == ' ' ? ' ' : 'x';
        break;
      }
      case MD_BLOCK_HR: b.kind = MdKind::rule; break;
      case MD_BLOCK_H:
        b.kind = MdKind::heading;
        b.level = int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE: b.kind = MdKind::code; break;
      case MD_BLOCK_TABLE: b.kind = MdKind::table; break;
      case MD_BLOCK_TR: b.kind = MdKind::row; break;
      case MD_BLOCK_TH: b.kind = MdKind::cell; b.header = true; break;
      case MD_BLOCK_TD: b.kind = MdKind::cell; break;
      default: b.kind = MdKind::paragraph; break;  // paragraphs and raw HTML blocks (as text)
    }
    stack.push_back(&b);
    if (open.size() < stack.size()) open.emplace_back();
  }

  void leave_block(MD_BLOCKTYPE type) {
    if (type == MD_BLOCK_DOC || type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) return;
    if (skipped_blocks) {
      skipped_blocks--;
      return;
    }
    MdBlock& b = top();
    Open& o = cur();
    // Verbatim blocks end with their last line feed.
    if ((b.kind == MdKind::code || b.kind == MdKind::paragraph) && !o.text.empty() && o.text.back() == '\n') {
      o.text.pop_back();
      for (auto& r : o.runs) r.end = std::min(r.end, o.text.size());
    }
    settle(b, o);
    stack.pop_back();
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    if (int(spans.size()) >= markdown_max_span_depth) {
      skipped_spans++;
      return;
    }
    int link = -1;
    if (type == MD_SPAN_A) {
      auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
      doc.links.emplace_back(d->href.text, d->href.size);
      link = int(doc.links.size()) - 1;
    }
    spans.push_back({type, link});
  }

  void leave_span() {
    if (skipped_spans) {
      skipped_spans--;
      return;
    }
    if (!spans.empty()) spans.pop_back();
  }

  void add_text(std::string_view s) {
    if (s.empty()) return;
    Open& b = cur();
    MdRun r;
    r.start = b.text.size();
    b.text += s;
    r.end = b.text.size();
    for (const Span& sp : spans) {
      switch (sp.type) {
        case MD_SPAN_EM: r.italic = true; break;
        case MD_SPAN_STRONG: r.bold = true; break;
        case MD_SPAN_CODE: r.code = true; break;
        case MD_SPAN_DEL: r.strike = true; break;
        case MD_SPAN_IMG: r.image = true; break;
        case MD_SPAN_A: r.link = sp.link; break;
        default: break;
      }
    }
    // Neighbours in one style share a run, so runs stay few.
    if (!b.runs.empty()) {
      MdRun& last = b.runs.back();
      if (last.end == r.start && last.bold == r.bold && last.italic == r.italic && last.code == r.code &&
          last.strike == r.strike && last.image == r.image && last.link == r.link) {
        last.end = r.end;
        return;
      }
    }
    b.runs.push_back(r);
  }

  void text(MD_TEXTTYPE type, std::string_view s) {
    switch (type) {
      case MD_TEXT_NULLCHAR: add_text("\xEF\xBF\xBD"); break;
      case MD_TEXT_BR: add_text("\n"); break;
      case MD_TEXT_SOFTBR: add_text(" "); break;
      case MD_TEXT_ENTITY: add_text(decode_entity(s)); break;
      default: add_text(s); break;  // raw HTML included, shown as text
    }
  }

  static std::string decode_entity(std::string_view e) {
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"}};
    for (auto& [k, v] : named)
      if (e == k) return std::string(v);
    if (e.size() > 3 && e[1] == '#') {
      bool hex = e[2] == 'x' || e[2] == 'X';
      std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
      unsigned long cp = 0;
      try {
        cp = std::stoul(digits, nullptr, hex ? 16 : 10);
      } catch (...) {
        return std::string(e);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      std::string out;
      if (cp < 0x80) out += char(cp);
      else if (cp < 0x800) out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
      else if (cp < 0x10000) out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
      else
        out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3F)), out += char(0x80 | ((cp >> 6) & 0x3F)),
            out += char(0x80 | (cp & 0x3F));
      return out;
    }
    return std::string(e);
  }
};

// A "|" inside a wiki link or embed ([[target|alias]], ![[p.png|200]]) is
// part of the link, not a table's cell border: it is escaped before md4c
// reads the text, so a table row keeps its cells (the escape shows as the
// "|" itself). Inline code keeps its bars as they are (md4c never splits
// a cell there), and so do fenced code blocks, where an escape would show.
// Empty when nothing needs it.
std::optional<std::string> escape_wiki_bars(std::string_view text) {
  if (text.find("[[") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  std::string fence;
  std::size_t done = 0;  // text before it is in out
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    std::size_t indent = line.find_first_not_of(' ');
    std::string_view lead = indent == std::string_view::npos ? std::string_view() : line.substr(indent);
    std::size_t run = 0;
    while (run < lead.size() && (lead[run] == '`' || lead[run] == '~') && lead[run] == lead[0]) ++run;
    const bool closes = run >= 3 && !fence.empty() && lead[0] == fence[0] && run >= fence.size() &&
                        lead.substr(run).find_first_not_of(" \t\r") == std::string_view::npos;
    if (indent <= 3 && run >= 3 && (fence.empty() || closes)) {
      fence = fence.empty() ? std::string(lead.substr(0, run)) : std::string();
    } else if (fence.empty() && line.find("[[") != std::string_view::npos) {
      for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '`') {
          std::size_t n = 0;
          while (i + n < line.size() && line[i + n] == '`') ++n;
          std::size_t close = line.find(std::string(n, '`'), i + n);
          i = close == std::string_view::npos ? i + n : close + n;
          continue;
        }
        if (line.compare(i, 2, "[[") != 0) {
          ++i;
          continue;
        }
        std::size_t close = line.find("]]", i + 2);
        if (close == std::string_view::npos) break;
        std::string_view inner = line.substr(i + 2, close - i - 2);
        if (inner.find('[') == std::string_view::npos)
          for (std::size_t k = 0; k < inner.size(); ++k) {
            std::size_t at = start + i + 2 + k;
            if (inner[k] != '|' || (k > 0 && inner[k - 1] == '\\')) continue;
            out.append(text.substr(done, at - done));
            out.append("\\|");
            done = at + 1;
            changed = true;
          }
        i = close + 2;
      }
    }
    start = end + 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(done));
  return out;
}

// None when stopped before it ended. `starts`: see Builder, left empty
// where the text read is not the one given.
std::optional<MdDocument> parse(std::string_view text, const std::atomic<bool>* stop,
                                std::vector<size_t>* starts = nullptr) {
  std::optional<std::string> escaped = escape_wiki_bars(text);
  if (escaped) text = *escaped;
  Builder b;
  b.stop = stop;
  if (!escaped) b.starts = starts, b.src = text;
  MD_PARSER p{};
  p.abi_version = 0;
  p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML;
  p.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    auto* b = static_cast<Builder*>(u);
    b->enter_block(t, d);
    return b->stopped() ? 1 : 0;
  };
  p.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { static_cast<Builder*>(u)->leave_block(t); return 0; };
  p.enter_span = [](MD_SPANTYPE t, void* d, void* u) { static_cast<Builder*>(u)->enter_span(t, d); return 0; };
  p.leave_span = [](MD_SPANTYPE, void*, void* u) { static_cast<Builder*>(u)->leave_span(); return 0; };
  p.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    auto* b = static_cast<Builder*>(u);
    // Text an entity or a line break stands for need not lie in the source.
    const auto at = uintptr_t(s) - uintptr_t(b->src.data());
    if (b->starts && !b->starts->empty() && b->starts->back() == std::string_view::npos && at < b->src.size())
      b->starts->back() = size_t(at);
    b->text(t, std::string_view(s, n));
    return 0;
  };
  md_parse(text.data(), MD_SIZE(text.size()), &p, &b);
  if (b.stopped()) return std::nullopt;
  b.finish();
  return std::move(b.doc);
}

}  // namespace

MdDocument parse_markdown(std::string_view text) { return *parse(text, nullptr); }

namespace {

// A text longer than this is parsed off the UI thread (it takes a frame
// or more): a view shows the blocks of its head at once, the rest when the
// whole is parsed. Past the whole layout's bound below, so a view reading
// aside always guesses the heights of the blocks away from what is seen.
constexpr size_t parse_aside_bytes = 512 << 10;
// The head read on the spot, and how far it may grow to hold a block.
constexpr size_t head_bytes = 64 << 10, head_bytes_at_most = 256 << 10;

// The blocks at the head of a long text that a parse of all of it gives
// too, but for links to definitions further down (the whole parse mends
// those): the text up to the end of a line near `bytes`, less its last
// top-level block, which the lines after it could still change (the next
// line makes a paragraph a heading or a table's head; a fence, a list or a
// quote goes on). Blocks that ended before another began are settled.
// Where that leaves no block, a longer prefix is read. `shown`: how much
// of the text its blocks stand for (to about where the block left out
// begins; nothing where none is left).
MdDocument parse_head(std::string_view text, size_t bytes, size_t& shown) {
  for (;; bytes *= 4) {
    size_t nl = text.empty() ? std::string_view::npos : text.rfind('\n', std::min(bytes, text.size() - 1));
    const size_t read = nl == std::string_view::npos ? 0 : nl + 1;
    std::vector<size_t> starts;
    MdDocument d = *parse(text.substr(0, read), nullptr, &starts);
    shown = 0;
    if (!d.root.children.empty()) {
      d.root.children.pop_back();
      shown = starts.size() == d.root.children.size() + 1 ? std::min(starts.back(), read) : read;
    }
    if (!d.root.children.empty() || bytes >= head_bytes_at_most) {
      if (d.root.children.empty()) shown = 0;
      return d;
    }
  }
}

}  // namespace

std::string md_kind_name(const MdBlock& b) {
  switch (b.kind) {
    case MdKind::heading: return "h" + std::to_string(b.level);
    case MdKind::paragraph: return "p";
    case MdKind::code: return "code";
    case MdKind::list: return "list";
    case MdKind::item: return "item";
    case MdKind::quote: return "quote";
    case MdKind::table: return "table";
    case MdKind::row: return "row";
    case MdKind::cell: return "cell";
    case MdKind::rule: return "rule";
    case MdKind::document: return "document";
  }
  return "";
}

namespace {

struct Pos {
  size_t seg = 0, byte = 0;
  bool operator<(const Pos& o) const { return seg != o.seg ? seg < o.seg : byte < o.byte; }
};

struct Reading;

// The tree of a long text is freed on a thread of its own: freeing that of
// a 10 MiB text takes several frames' time, and a view that goes or takes
// a new tree in a frame only lets go of a pointer. The thread is of the
// batch class: woken in a frame on a busy machine of two cores, a thread
// of the normal class took the UI thread's core at once for 5 to 30 ms; a
// batch one waits for its turn and still has its fair share, so a machine
// busy for long neither piles trees up nor keeps a quit waiting (the idle
// class could do both, and a process may not leave it again unprivileged).
constexpr size_t free_aside_bytes = 256 << 10;
bool freer_gone = false;  // past the freer's end, at exit: freed on the spot

class Freer {
 public:
  void add(std::shared_ptr<const void> p) {
    if (!p) return;
    {
      std::lock_guard lock(m_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.push_back(std::move(p));
    }
    cv_.notify_one();
  }
  ~Freer() {
    {
      std::lock_guard lock(m_);
      quit_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    freer_gone = true;
  }

 private:
  void run() {
    // Where the class cannot be had the thread frees as before.
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::shared_ptr<const void>> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const void>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

void free_aside(std::shared_ptr<const void> p) {
  if (freer_gone) return;
  static Freer f;
  f.add(std::move(p));
}

// Of a view laid out whole: what its top-level blocks were laid out as,
// so that a frame at the width of the one before builds only the blocks
// near what can be seen and stands the others in by boxes of their heights.
struct Culling {
  ScrollHandle handle;    // carries the check after layout
  // The faces and the text (by its number) the heights are for; a text
  // whose heights were carried over from the one before it (carried).
  std::string faces;
  uint64_t parsed = 0, carried = 0;
  float width = -1;       // and the width
  std::vector<float> heights;  // of each block; empty: not known
  float height = 0;            // of the view
  // Of a text too long to lay out whole in a frame: the heights are
  // guesses until a block is laid out (measured says which were), so a
  // first frame and one at a new width lay out only what is near the seen.
  bool guessing = false;
  std::vector<bool> measured;
  // Before the first layout, past the blocks near the top, one guess
  // stands for all: the layout says the width to guess the others at.
  bool rough = false;
  // What of the view could be seen at the last layout, from its top.
  bool seen = false;
  float seen_top = 0, seen_bottom = 0;
  // Of the frame being built: the root's children from first_child on,
  // each one block built or a run of blocks standing in.
  struct Piece {
    size_t first, end;
    bool stand_in;
  };
  size_t first_child = 0;
  std::vector<Piece> pieces;
  bool stood_in = false;
  size_t after = 0;  // children after the pieces (the line of what is left)
  // Of a text parsed off the UI thread: told the width laid out at.
  std::weak_ptr<Reading> reading;
};

struct Cache {
  std::optional<FocusHandle> focus_handle;  // a selectable view's, for ctrl-c
  std::shared_ptr<const std::string> text;  // set with doc
  uint64_t parsed = 0;  // how many trees the view was given, to key its layout
  std::shared_ptr<const MdDocument> doc;
  // Of a long text: while set, the whole is parsed off the UI thread, and
  // doc holds the blocks of its head only (head: the view ends with a line
  // saying how much is left) or, given in place of a text shown whole, that
  // text's tree, so that what is seen stays where it is until the new tree
  // takes its place.
  std::shared_ptr<Reading> reading;
  bool head = false;
  size_t left = 0;
  std::vector<const MdBlock*> segs;  // the blocks with text, in reading order
  // Of a scrolled view: each top-level block's fingerprint, and the rows.
  std::vector<uint64_t> prints;
  std::shared_ptr<ListState> rows;
  std::shared_ptr<Culling> cull;
  std::optional<Pos> anchor, focus;
  std::optional<Point> pressed;  // while the button is down, where it went down
  Cache() = default;
  Cache(const Cache&) = default;  // as a window's state holds it
  Cache(Cache&&) = default;
  Cache& operator=(const Cache&) = default;
  Cache& operator=(Cache&&) = default;
  ~Cache() {
    if (!text || text->size() <= free_aside_bytes) return;
    // The lists of blocks go with the tree: of a text read off the UI
    // thread they are in that thread's heap beside it, where the UI thread
    // freeing them waited on the freer at work there.
    struct Held {
      std::shared_ptr<const MdDocument> doc;
      std::vector<const MdBlock*> segs;
      std::vector<uint64_t> prints;
    };
    free_aside(std::make_shared<const Held>(Held{std::move(doc), std::move(segs), std::move(prints)}));
  }
};

// The byte of a laid-out text nearest a point, on the line nearest it.
size_t index_at(const Element& e, Point p) {
  const Rect& b = e.bounds;
  size_t idx = 0;
  if (e.shaped) {
    idx = e.shaped->index_for_x(p.x - b.x);
  } else if (!e.wrapped.empty()) {
    float line = e.line_height > 0 ? (p.y - b.y) / e.line_height : 0;
    const WrappedLine& l = e.wrapped[std::min(e.wrapped.size() - 1, size_t(std::max(0.0f, line)))];
    idx = l.start + l.line->index_for_x(p.x - b.x);
    idx = std::min(idx, l.end);
  }
  return std::min(idx, e.text.size());
}

// How far a point is from a rectangle, a line away counting far more than
// any distance along it.
float distance_to(const Rect& b, Point p) {
  float dy = p.y < b.y ? b.y - p.y : p.y > b.y + b.h ? p.y - b.y - b.h : 0;
  float dx = p.x < b.x ? b.x - p.x : p.x > b.x + b.w ? p.x - b.x - b.w : 0;
  return dy * 10000 + dx;
}

// Where a point falls among the laid-out text segments of the view at node
// md: the nearest line of the nearest segment.
std::optional<Pos> pos_at(AppWindow& w, size_t md, Point p) {
  const auto& nodes = w.nodes();
  std::optional<Pos> best;
  float best_d = 1e30f;
  for (size_t j = md + 1; j < nodes[md].end; j++) {
    const Element& e = *nodes[j].element;
    if (e.kind != ElementKind::text || e.id_.size() < 2 || e.id_[0] != 's') continue;
    size_t seg = std::strtoul(e.id_.c_str() + 1, nullptr, 10);
    float d = distance_to(e.bounds, p);
    if (d >= best_d) continue;
    best_d = d;
    best = Pos{seg, index_at(e, p)};
  }
  return best;
}

bool word_byte(char c) { return (c & 0x80) || std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word a byte of a text lies in, as a double click selects it.
std::pair<size_t, size_t> word_around(const std::string& t, size_t at) {
  size_t s = at, e = at;
  while (s > 0 && word_byte(t[s - 1])) s--;
  while (e < t.size() && word_byte(t[e])) e++;
  return {s, e};
}

// Whether the pointer went far enough from the press to be a drag.
bool drag_started(Point pressed, Point now) { return std::abs(now.x - pressed.x) + std::abs(now.y - pressed.y) >= 3; }

// The selected rectangles of one laid-out text element.
void selection_rects(const Element& t, size_t s, size_t e, std::vector<Rect>& out) {
  if (s >= e) return;
  if (t.shaped) {
    float x0 = t.shaped->x_for_index(s), x1 = t.shaped->x_for_index(e);
    out.push_back({t.bounds.x + x0, t.bounds.y, x1 - x0, t.line_height});
    return;
  }
  for (size_t k = 0; k < t.wrapped.size(); k++) {
    const WrappedLine& l = t.wrapped[k];
    size_t a = std::max(s, l.start), b = std::min(e, l.end);
    if (a >= b) continue;
    float x0 = l.line->x_for_index(a - l.start), x1 = l.line->x_for_index(b - l.start);
    out.push_back({t.bounds.x + x0, t.bounds.y + float(k) * t.line_height, x1 - x0, t.line_height});
  }
}

std::string cache_key(const std::string& id) { return "markdown:" + id; }

// A place in a selection group: a member, one of its text blocks, a byte.
struct GPos {
  size_t member = 0, seg = 0, byte = 0;
  auto operator<=>(const GPos&) const = default;
};

struct GroupCache {
  std::optional<FocusHandle> focus_handle;
  std::string content;
  size_t members = 0;
  MemberSegments segments;
  std::optional<ScrollHandle> scroll;
  std::optional<GPos> anchor, focus;
  std::string holder;             // the holder's global id, for a drag
  std::optional<Point> pressed;   // while the button is down
  Point pointer;                  // where a drag is now
  std::shared_ptr<void> tick;     // the next step of a drag held past an edge
};

std::string group_key(const std::string& group) { return "mdgroup:" + group; }

// A group's text element: "g<member>:<n>".
std::optional<std::pair<size_t, size_t>> group_seg(const Element& e) {
  if (e.kind != ElementKind::text || e.id_.size() < 4 || e.id_[0] != 'g') return std::nullopt;
  char* end = nullptr;
  size_t member = std::strtoul(e.id_.c_str() + 1, &end, 10);
  if (!end || *end != ':') return std::nullopt;
  return std::pair{member, size_t(std::strtoul(end + 1, nullptr, 10))};
}

struct GroupHit {
  GPos pos;
  const Element* text = nullptr;
};

// The nearest place to a point among the group's texts under node holder.
std::optional<GroupHit> group_pos_at(AppWindow& w, size_t holder, Point p) {
  const auto& nodes = w.nodes();
  std::optional<GroupHit> best;
  float best_d = 1e30f;
  for (size_t j = holder + 1; j < nodes[holder].end && j < nodes.size(); j++) {
    const Element& e = *nodes[j].element;
    auto seg = group_seg(e);
    if (!seg) continue;
    float d = distance_to(e.bounds, p);
    if (d >= best_d) continue;
    best_d = d;
    best = GroupHit{GPos{seg->first, seg->second, index_at(e, p)}, &e};
  }
  return best;
}

// One step of a drag: the selection's end goes where the pointer is, and
// past the holder's top or bottom the holder scrolls by as far, again and
// again while the button stays down there.
void group_drag_step(AppWindow& w, const std::string& key) {
  GroupCache& g = w.element_state<GroupCache>(key);
  const FrameNode* n = w.find(g.holder);
  if (!n) return;
  size_t at = size_t(n - w.nodes().data());
  Point p = g.pointer;
  const Rect& b = n->element->bounds;
  float past = p.y < b.y ? p.y - b.y : p.y > b.y + b.h ? p.y - (b.y + b.h) : 0;
  if (auto hit = group_pos_at(w, at, p)) g.focus = hit->pos;
  if (past != 0 && g.scroll) {
    g.scroll->scroll_to(std::max(0.0f, g.scroll->offset().y + past));
    if (!g.tick && w.schedule)
      g.tick = w.schedule(std::chrono::milliseconds(50), [&w, key] {
        GroupCache& g = w.element_state<GroupCache>(key);
        g.tick.reset();
        if (g.pressed) group_drag_step(w, key);
      });
  }
  w.refresh();
}

// The blocks with text in the order the painter below meets them.
void collect_segs(const MdBlock& b, std::vector<const MdBlock*>& out) {
  switch (b.kind) {
    case MdKind::heading:
    case MdKind::code:
    case MdKind::paragraph:
    case MdKind::cell:
      out.push_back(&b);
      return;
    case MdKind::rule:
      return;
    case MdKind::list:
    case MdKind::table:
    case MdKind::row:
      for (const MdBlock& c : b.children) collect_segs(c, out);
      return;
    case MdKind::quote:
    case MdKind::item:
    case MdKind::document:
      if (!b.text.empty()) out.push_back(&b);
      for (const MdBlock& c : b.children) collect_segs(c, out);
      return;
  }
}

// What a block draws as: equal prints, equal layouts at one width. Each
// field goes into the print as it is read, so a document's prints cost
// about one pass over its text.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2))) * 0x100000001b3ull; }

uint64_t print_into(uint64_t h, const MdBlock& b, const MdDocument& d) {
  h = mix(h, uint64_t(b.kind) | uint64_t(uint8_t(b.level)) << 8 | uint64_t(b.ordered) << 16 |
                 uint64_t(uint8_t(b.task)) << 24 | uint64_t(b.header) << 32);
  h = mix(h, b.start);
  h = mix(h, b.text.size());
  h = mix(h, std::hash<std::string_view>{}(b.text));
  h = mix(h, b.runs.size());
  for (const MdRun& r : b.runs) {
    h = mix(h, r.start);
    h = mix(h, r.end);
    h = mix(h, uint64_t(r.bold) | uint64_t(r.italic) << 1 | uint64_t(r.code) << 2 | uint64_t(r.strike) << 3 |
                   uint64_t(r.image) << 4);
    if (r.link >= 0) h = mix(h, std::hash<std::string_view>{}(d.links[size_t(r.link)]));
  }
  h = mix(h, b.children.size());
  for (const MdBlock& c : b.children) h = print_into(h, c, d);
  return h;
}

// Never 0, which stands for a print not made yet.
uint64_t print_of(const MdBlock& b, const MdDocument& d) { return print_into(1469598103934665603ull, b, d) | 1; }

// Of a text given in place of another: the prints of the blocks before
// and of the new ones (those not made yet are made), and how many blocks
// at the head and at the tail stayed as they were (at the tail only where
// `tails`: a head read before the whole has no tail).
std::pair<size_t, size_t> blocks_kept(std::vector<uint64_t>& was_prints, const MdDocument& was,
                                      std::vector<uint64_t>& prints, const MdDocument& now, bool tails = true) {
  for (size_t i = 0; i < was_prints.size() && i < was.root.children.size(); i++)
    if (!was_prints[i]) was_prints[i] = print_of(was.root.children[i], was);
  prints.resize(now.root.children.size());
  for (size_t i = 0; i < prints.size(); i++)
    if (!prints[i]) prints[i] = print_of(now.root.children[i], now);
  size_t head = 0, tail = 0;
  while (head < prints.size() && head < was_prints.size() && prints[head] == was_prints[head]) head++;
  while (tails && tail < prints.size() - head && tail < was_prints.size() - head &&
         prints[prints.size() - 1 - tail] == was_prints[was_prints.size() - 1 - tail])
    tail++;
  return {head, tail};
}

// Of a whole tree in place of the head a view showed of it: the head's
// blocks are the first of the whole, each in its place; those a definition
// further down changed (a link) are listed in `changed`. How many.
size_t head_kept(std::vector<uint64_t>& was_prints, const MdDocument& was, std::vector<uint64_t>& prints,
                 const MdDocument& now, std::vector<size_t>& changed) {
  size_t head = std::min({was.root.children.size(), was_prints.size(), now.root.children.size()});
  prints.resize(now.root.children.size());
  for (size_t i = 0; i < head; i++) {
    if (!was_prints[i]) was_prints[i] = print_of(was.root.children[i], was);
    if (!prints[i]) prints[i] = print_of(now.root.children[i], now);
    if (was_prints[i] != prints[i]) changed.push_back(i);
  }
  return head;
}

// A tree as a view takes it: its text blocks in reading order, each
// numbered on its block, and a place for each top-level block's print,
// made when it is first needed.
struct Parsed {
  std::shared_ptr<const MdDocument> doc;
  std::vector<const MdBlock*> segs;
  std::vector<uint64_t> prints;
  // Of a parse off the UI thread: each top-level block's guessed height
  // at the width the view was last laid out at (0: none).
  std::vector<float> guesses;
  float guessed_at = 0;
};

Parsed take_tree(MdDocument d) {
  auto doc = std::make_shared<MdDocument>(std::move(d));
  Parsed p;
  collect_segs(doc->root, p.segs);
  // The blocks are this document's own, not shared yet.
  for (size_t i = 0; i < p.segs.size(); i++) const_cast<MdBlock*>(p.segs[i])->seg = i;
  p.prints.assign(doc->root.children.size(), 0);
  p.doc = std::move(doc);
  return p;
}

// The parse of a whole long text on a thread of the view's own, while the
// view shows the blocks of its head, and what the thread shares with the
// view. The thread writes `parsed`, then sets `done`; the UI thread reads
// `parsed` only once it saw `done` and the thread is through with it, so
// the tree passes over whole, once. The thread also guesses the blocks'
// heights, as a view laid out whole wants them (at 10 MiB that costs the
// UI thread tens of ms on a tree it never touched), at the width the view
// was last laid out at, which the UI thread keeps in `width`.
struct ReadState {
  std::atomic<bool> stop{false}, done{false};
  std::atomic<bool> ended{false};  // the thread has nothing left to do
  // How many of the view and the thread are through with the state: the
  // second frees a tree nobody took, so none waits in the retired list.
  std::atomic<int> through{0};
  std::atomic<float> width{0};
  float base = 0;  // the text's size the guesses are for
  Parsed parsed;
  std::exception_ptr failed;  // what the parse threw, set before done
};

// For tests: run on the thread of a parse before it starts.
std::mutex reading_hook_mutex;
std::function<void()> reading_hook;

// Threads of parses whose views went before they ended: each was stopped
// and ends soon after, and is joined once it has (when another view goes)
// or at exit, so that a view going never waits for its parse to stop.
class Retired {
 public:
  void add(std::thread t, std::shared_ptr<const ReadState> s) {
    std::lock_guard lock(m_);
    std::erase_if(threads_, [](auto& r) {
      if (!r.second->ended.load(std::memory_order_acquire)) return false;
      r.first.join();
      return true;
    });
    threads_.emplace_back(std::move(t), std::move(s));
  }
  ~Retired() {
    for (auto& r : threads_) r.first.join();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::thread, std::shared_ptr<const ReadState>>> threads_;
};

Retired& retired() {
  static Retired r;
  return r;
}

struct Reading {
  std::shared_ptr<ReadState> state = std::make_shared<ReadState>();
  std::shared_ptr<void> poll;  // the timer that looks for `done`
  std::thread thread;
  Reading(std::shared_ptr<const std::string> text, float base);
  // Stops the parse; the thread ends on its own. A tree it made that the
  // view did not take is freed aside.
  ~Reading() {
    state->stop.store(true, std::memory_order_relaxed);
    if (state->through.fetch_add(1, std::memory_order_acq_rel) == 1) {
      thread.join();
      free_aside(std::move(state->parsed.doc));
    } else {
      retired().add(std::move(thread), state);
    }
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

// Asks for a frame once the parse is done, looking a frame's time apart;
// nothing once the view dropped it. Without a clock, the view looks when
// it is built.
void poll_reading(AppWindow& w, const std::shared_ptr<Reading>& r) {
  if (!w.schedule) return;
  r->poll = w.schedule(std::chrono::milliseconds(16), [&w, weak = std::weak_ptr(r)] {
    auto r = weak.lock();
    if (!r) return;
    if (r->state->done.load(std::memory_order_acquire)) w.refresh();
    else poll_reading(w, r);
  });
}

// The quiet line at the end of a view whose text is not all read yet.
std::string reading_note(size_t left) {
  char s[48];
  if (left >= (size_t(1) << 20)) std::snprintf(s, sizeof s, "Reading\u2026 %.1f MiB left", double(left) / double(1 << 20));
  else std::snprintf(s, sizeof s, "Reading\u2026 %zu KiB left", (left + 1023) >> 10);
  return s;
}

struct Painter {
  const Theme& th;
  const MdDocument& doc;
  LinkHandler on_link;
  float base;
  size_t segs;  // of the document: the number of a text block not counted
  // Text ids: the prefix, then the block's number from base on ("s3"; in a
  // selection group "g<member>:<n>").
  std::string prefix = "s";
  size_t first_seg = 0;

  StyleRefinement mono_fallbacks() const {
    return [f = th.mono_fallbacks](Style& s) { s.text.fallbacks = f; };
  }

  Element text_of(const MdBlock& b, float size, int weight, bool mono) const {
    Element t = text(b.text);
    t.id(prefix + std::to_string(first_seg + (b.seg == size_t(-1) ? segs : b.seg)));
    for (const MdRun& r : b.runs) {
      TextRunStyle rs;
      rs.len = r.end - r.start;
      rs.style.size = px(size);
      rs.style.weight = r.bold ? 700 : weight;
      if (r.italic || r.image) rs.style.italic = true;
      if (r.strike) rs.style.strikethrough = true;
      if (r.code || mono) {
        rs.style.family = th.mono_family;
        rs.style.fallbacks = th.mono_fallbacks;
      }
      if (r.code && !mono) rs.style.background = th.panel;
      if (r.image) rs.style.color = th.muted_foreground;
      if (r.link >= 0) {
        rs.style.color = th.link;
        rs.style.underline = true;
        t.clickable_range(r.start, r.end, [url = doc.links[size_t(r.link)], fn = on_link](size_t, EventContext& cx) {
          if (fn) fn(url, cx);
          else if (cx.app.link_opener) cx.app.link_opener(url);
        });
      }
      t.runs.push_back(rs);
    }
    t.text_size(px(size));
    t.style.text.weight = weight;
    if (mono) t.font(th.mono_family).with(mono_fallbacks());
    return t;
  }

  // A line of the view's own below its blocks, quiet beside the text.
  Element note(const std::string& line) const {
    return text(line).text_color(th.muted_foreground).text_size(px(base)).h(px(std::round(base * 1.25f))).shrink(0);
  }

  Element children_of(const MdBlock& b, int depth) const {
    Element col = div().flex_col().gap(8);
    col.children.reserve(b.children.size() + 1);
    if (!b.text.empty()) col.child(text_of(b, base, 400, false));
    for (const MdBlock& c : b.children) col.child(block(c, depth + 1));
    return col;
  }

  Element block(const MdBlock& b, int depth) const {
    switch (b.kind) {
      case MdKind::heading: {
        static const float em[] = {1.5f, 1.3f, 1.15f, 1.0f, 0.9f, 0.85f};
        return text_of(b, base * em[std::clamp(b.level, 1, 6) - 1], 600, false);
      }
      case MdKind::code:
        return div().bg(th.panel).rounded(4).p(px(8)).child(text_of(b, base * 0.9f, 400, true));
      case MdKind::quote:
        return div().flex_row().gap(8)
            .child(div().w(px(3)).shrink(0).bg(th.border).self_align(Align::stretch))
            .child(children_of(b, depth).grow(1).basis(px(0)).text_color(th.muted_foreground));
      case MdKind::list: {
        Element col = div().flex_col().gap(4);
        col.children.reserve(b.children.size());
        unsigned n = b.start;
        for (const MdBlock& item : b.children) {
          std::string mark = item.task == 'x' ? "\u2611" : item.task == ' ' ? "\u2610"
                             : b.ordered      ? std::to_string(n) + "."
                                              : "\u2022";
          n++;
          col.child(div().flex_row().gap(6)
                        .child(text(mark).w(px(base * 1.5f)).shrink(0).text_color(th.muted_foreground))
                        .child(children_of(item, depth).grow(1).basis(px(0))));
        }
        return col;
      }
      case MdKind::table: {
        size_t columns = 0;
        for (const MdBlock& row : b.children) columns = std::max(columns, row.children.size());
        if (columns > markdown_max_table_columns) {
          // Too wide to be a grid: each row one line of its cells.
          Element t = div().flex_col().gap(2);
          for (const MdBlock& row : b.children) {
            std::string line;
            for (const MdBlock& cell : row.children) {
              if (!line.empty()) line += " | ";
              line += cell.text;
            }
            t.child(text(std::move(line)).font(th.mono_family).with(mono_fallbacks()).text_size(px(base * 0.9f)));
          }
          return t;
        }
        Element t = div().flex_col().border(1, th.border).rounded(4).overflow_hidden();
        for (const MdBlock& row : b.children) {
          Element r = div().flex_row();
          bool head = !row.children.empty() && row.children[0].header;
          if (head) r.bg(th.panel);
          for (const MdBlock& cell : row.children)
            r.child(div().grow(1).basis(px(0)).with([](Style& s) { s.padding = {px(4), px(6), px(4), px(6)}; })
                        .child(text_of(cell, base, cell.header ? 600 : 400, false)));
          t.child(std::move(r));
        }
        return t;
      }
      case MdKind::rule:
        return div().h(px(1)).bg(th.border);
      case MdKind::item:
      case MdKind::row:
      case MdKind::cell:
      case MdKind::document:
        return children_of(b, depth);
      case MdKind::paragraph:
        break;
    }
    return text_of(b, base, 400, false);
  }
};

}  // namespace

std::shared_ptr<const MdDocument> markdown_document(AppWindow& w, const std::string& id) {
  return w.element_state<Cache>(cache_key(id)).doc;
}

bool markdown_reading(AppWindow& w, const std::string& id) { return bool(w.element_state<Cache>(cache_key(id)).reading); }

void set_markdown_reading_hook(std::function<void()> hook) {
  std::lock_guard lock(reading_hook_mutex);
  reading_hook = std::move(hook);
}

std::string markdown_selected_text(AppWindow& w, const std::string& id) {
  Cache& c = w.element_state<Cache>(cache_key(id));
  if (!c.anchor || !c.focus || !(*c.anchor < *c.focus || *c.focus < *c.anchor)) return "";
  Pos a = std::min(*c.anchor, *c.focus), z = std::max(*c.anchor, *c.focus);
  // A selection past the head of a text not all read yet takes its blocks
  // from the parse of the whole, waiting for what is left of it.
  const std::vector<const MdBlock*>* segs = &c.segs;
  if (c.head && z.seg >= c.segs.size() && c.reading) {
    ReadState& s = *c.reading->state;
    s.done.wait(false, std::memory_order_acquire);
    if (!s.failed) segs = &s.parsed.segs;
  }
  std::string out;
  for (size_t seg = a.seg; seg <= z.seg && seg < segs->size(); seg++) {
    const std::string& t = (*segs)[seg]->text;
    size_t s = seg == a.seg ? std::min(a.byte, t.size()) : 0, e = seg == z.seg ? std::min(z.byte, t.size()) : t.size();
    if (seg != a.seg) out += '\n';
    if (s < e) out.append(t, s, e - s);
  }
  return out;
}

std::vector<std::string> markdown_segments(std::string_view text) {
  MdDocument doc = parse_markdown(text);
  std::vector<const MdBlock*> segs;
  collect_segs(doc.root, segs);
  std::vector<std::string> out;
  out.reserve(segs.size());
  for (const MdBlock* b : segs) out.push_back(b->text);
  return out;
}

std::string markdown_group_selected_text(AppWindow& w, const std::string& group) {
  GroupCache& g = w.element_state<GroupCache>(group_key(group));
  if (!g.anchor || !g.focus || *g.anchor == *g.focus || !g.segments) return "";
  GPos a = std::min(*g.anchor, *g.focus), z = std::max(*g.anchor, *g.focus);
  std::string out;
  bool first = true;
  for (size_t m = a.member; m <= z.member && m < g.members; m++) {
    std::vector<std::string> segs = g.segments(m);
    for (size_t k = 0; k < segs.size(); k++) {
      if (m == a.member && k < a.seg) continue;
      if (m == z.member && k > z.seg) break;
      const std::string& t = segs[k];
      size_t s = m == a.member && k == a.seg ? std::min(a.byte, t.size()) : 0;
      size_t e = m == z.member && k == z.seg ? std::min(z.byte, t.size()) : t.size();
      if (!first) out += '\n';
      first = false;
      if (s < e) out.append(t, s, e - s);
    }
  }
  return out;
}

void markdown_group_select_all(AppWindow& w, const std::string& group) {
  GroupCache& g = w.element_state<GroupCache>(group_key(group));
  if (g.members == 0) return;
  g.anchor = GPos{0, 0, 0};
  g.focus = GPos{g.members - 1, std::string::npos, std::string::npos};
  if (g.focus_handle) w.focus(*g.focus_handle);
  w.refresh();
}

Element markdown_group(AppWindow& w, Element holder, MarkdownGroup spec) {
  std::string key = group_key(spec.group);
  GroupCache& g = w.element_state<GroupCache>(key);
  if (g.content != spec.content) {
    g.content = std::move(spec.content);
    g.anchor.reset();
    g.focus.reset();
  }
  g.members = spec.members;
  g.segments = std::move(spec.segments);
  g.scroll = std::move(spec.scroll);
  if (!g.focus_handle) g.focus_handle = w.app().focus_handle();
  FocusHandle fh = *g.focus_handle;
  holder.key_context("Markdown").track_focus(fh);
  holder.on_action<markdown::Copy>([group = spec.group](const markdown::Copy&, EventContext& cx) {
    std::string text = markdown_group_selected_text(cx.window, group);
    if (!text.empty()) cx.app.platform().write_clipboard(Selection::clipboard, {ClipboardItem{text, std::nullopt}});
  });
  holder.on_action<markdown::SelectAll>(
      [group = spec.group](const markdown::SelectAll&, EventContext& cx) { markdown_group_select_all(cx.window, group); });
  holder.on_mouse(PointerEvent::down, Phase::bubble, [key, fh](const MouseEvent& me, EventContext& cx) {
    if (me.button != MouseButton::left) return;
    AppWindow& w = cx.window;
    w.focus(fh);
    const FrameNode* n = w.find(cx.target);
    if (!n) return;
    GroupCache& g = w.element_state<GroupCache>(key);
    g.holder = cx.target;
    auto hit = group_pos_at(w, size_t(n - w.nodes().data()), me.position);
    if (!hit) return;
    if (me.click_count == 2) {
      auto [s, e] = word_around(hit->text->text, hit->pos.byte);
      g.anchor = GPos{hit->pos.member, hit->pos.seg, s};
      g.focus = GPos{hit->pos.member, hit->pos.seg, e};
      w.refresh();
      return;
    }
    if ((me.mods & mod_shift) && g.anchor) g.focus = hit->pos;
    else g.anchor = g.focus = hit->pos;
    g.pressed = me.position;
    w.refresh();
  });
  // As in one view: the pointer is taken only once it moves, so a plain
  // click still reaches a link or a row's own click.
  holder.on_mouse(PointerEvent::move, Phase::bubble, [key](const MouseEvent& me, EventContext& cx) {
    AppWindow& w = cx.window;
    GroupCache& g = w.element_state<GroupCache>(key);
    if (!g.pressed || w.dragging()) return;
    if (!drag_started(*g.pressed, me.position)) return;
    g.pointer = me.position;
    group_drag_step(w, key);
    w.capture_pointer(
        [key](const MouseEvent& e, AppWindow& win) {
          win.element_state<GroupCache>(key).pointer = e.position;
          group_drag_step(win, key);
        },
        [key](const MouseEvent&, AppWindow& win) {
          GroupCache& g = win.element_state<GroupCache>(key);
          g.pressed.reset();
          g.tick.reset();
        });
  });
  holder.on_mouse(PointerEvent::up, Phase::capture, [key](const MouseEvent&, EventContext& cx) {
    cx.window.element_state<GroupCache>(key).pressed.reset();
  });
  return holder;
}

namespace {

constexpr float whole_gap = 10;

// A view laid out whole lays out every block of a text up to this long in
// its first frame; past it, only the blocks near what is seen, the others
// standing in at a guess of their heights until they come near.
constexpr size_t whole_layout_bytes = 256 << 10;
static_assert(parse_aside_bytes > whole_layout_bytes);

// About how high a block is at a width, as the painter lays it out: its
// texts' lines at an average advance, with the painter's gaps and padding.
// Only a guess: a block near what is seen is laid out and measured.
float guess_height(const MdBlock& b, float width, float base) {
  auto lines_of = [](std::string_view t, float size, float width, float advance) {
    float per_line = std::max(1.0f, std::floor(std::max(1.0f, width) / (size * advance)));
    float lines = 0;
    for (size_t from = 0;;) {
      size_t nl = t.find('\n', from);
      size_t len = (nl == std::string_view::npos ? t.size() : nl) - from;
      lines += std::max(1.0f, std::ceil(float(len) / per_line));
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    return lines;
  };
  auto text_height = [&](const MdBlock& t, float size, bool mono) {
    return lines_of(t.text, size, width, mono ? 0.6f : 0.5f) * std::round(size * 1.25f);
  };
  auto column = [&](const MdBlock& c, float inner) {
    float h = c.text.empty() ? 0 : text_height(c, base, false);
    size_t n = c.text.empty() ? 0 : 1;
    for (const MdBlock& k : c.children) h += guess_height(k, inner, base), n++;
    return h + 8 * float(n > 0 ? n - 1 : 0);
  };
  switch (b.kind) {
    case MdKind::heading: {
      static const float em[] = {1.5f, 1.3f, 1.15f, 1.0f, 0.9f, 0.85f};
      return text_height(b, base * em[std::clamp(b.level, 1, 6) - 1], false);
    }
    case MdKind::code:
      return 16 + lines_of(b.text, base * 0.9f, width - 16, 0.6f) * std::round(base * 0.9f * 1.25f);
    case MdKind::quote: return column(b, width - 11);
    case MdKind::list: {
      float h = 0;
      for (const MdBlock& item : b.children) h += column(item, width - base * 1.5f - 6);
      return h + 4 * float(b.children.empty() ? 0 : b.children.size() - 1);
    }
    case MdKind::table: {
      size_t columns = 1;
      for (const MdBlock& row : b.children) columns = std::max(columns, row.children.size());
      float cell = width / float(columns) - 12, h = 2;
      for (const MdBlock& row : b.children) {
        float tallest = 0;
        for (const MdBlock& c : row.children) tallest = std::max(tallest, lines_of(c.text, base, cell, 0.5f));
        h += 8 + std::max(1.0f, tallest) * std::round(base * 1.25f);
      }
      return h;
    }
    case MdKind::rule: return 1;
    case MdKind::item:
    case MdKind::row:
    case MdKind::cell:
    case MdKind::document: return column(b, width);
    case MdKind::paragraph: break;
  }
  return text_height(b, base, false);
}

// The guesses for every block not measured at the width, and the view's
// height as the column adds them up.
void guess_heights(Culling& k, const std::vector<MdBlock>& blocks, float base) {
  k.heights.resize(blocks.size());
  k.measured.resize(blocks.size());
  for (size_t i = 0; i < blocks.size(); i++)
    if (!k.measured[i]) k.heights[i] = guess_height(blocks[i], k.width, base);
}

// The guesses for the blocks down to `bottom`, and for each after them the
// mean of those, until a layout gives the width (settle_guessing).
void guess_first_heights(Culling& k, const std::vector<MdBlock>& blocks, float base, float bottom) {
  k.heights.assign(blocks.size(), 0);
  float y = 0;
  size_t n = 0;
  while (n < blocks.size() && y < bottom) y += (k.heights[n] = guess_height(blocks[n], k.width, base)) + whole_gap, n++;
  float mean = n ? y / float(n) - whole_gap : 0;
  std::fill(k.heights.begin() + std::ptrdiff_t(n), k.heights.end(), std::max(0.0f, mean));
  k.rough = n < blocks.size();
}

float column_height(const std::vector<float>& heights) {
  float y = 0, bottom = 0;
  for (float h : heights) bottom = y + h, y = y + (h + whole_gap);
  return bottom;
}

// The heights of a new text's blocks: those of the `head` blocks at its
// head and the `tail` at its tail as before, guesses between.
void carry_heights(Culling& k, size_t head, size_t tail, const std::vector<MdBlock>& blocks, float base,
                   const std::vector<float>* guesses = nullptr) {
  size_t was = k.heights.size(), now = blocks.size();
  std::vector<float> heights(now);
  std::vector<bool> measured(now);
  for (size_t i = 0; i < head; i++) heights[i] = k.heights[i], measured[i] = k.measured[i];
  for (size_t j = 0; j < tail; j++)
    heights[now - 1 - j] = k.heights[was - 1 - j], measured[now - 1 - j] = k.measured[was - 1 - j];
  k.heights = std::move(heights);
  k.measured = std::move(measured);
  if (guesses && guesses->size() == now) {
    for (size_t i = 0; i < now; i++)
      if (!k.measured[i]) k.heights[i] = (*guesses)[i];
  } else {
    guess_heights(k, blocks, base);
  }
  k.height = column_height(k.heights);
}

// Made in a frame, a thread starts on the core of the UI thread that made
// it, and the scheduler here left it there: 34 parses of 44 at 10 MiB took
// turns of about 4 ms with the frame that started them, which lost a third
// of its time. Run there, the calling thread moves to another core it may
// run on and then lets the scheduler place it anywhere again.
void leave_core(int core) {
  if (core < 0 || sched_getcpu() != core) return;
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  cpu_set_t away = all;
  CPU_CLR(core, &away);
  if (CPU_COUNT(&away) == 0) return;
  if (sched_setaffinity(0, sizeof away, &away) == 0) sched_setaffinity(0, sizeof all, &all);
}

Reading::Reading(std::shared_ptr<const std::string> text, float base) {
  state->base = base;
  std::function<void()> hook;
  {
    std::lock_guard lock(reading_hook_mutex);
    hook = reading_hook;
  }
  // The thread holds the state too: a tree it made once the view went is
  // freed there.
  thread = std::thread([s = state, text = std::move(text), hook = std::move(hook), ui_core = sched_getcpu()] {
    leave_core(ui_core);
    // Out of memory here ends no program: the view's frame that takes the
    // result throws it, as a parse on the spot would.
    try {
      if (hook) hook();
      if (std::optional<MdDocument> d = parse(*text, &s->stop)) {
        s->parsed = take_tree(std::move(*d));
        if (float at = s->width.load(std::memory_order_relaxed); at > 0) {
          const auto& blocks = s->parsed.doc->root.children;
          s->parsed.guesses.resize(blocks.size());
          for (size_t i = 0; i < blocks.size(); i++) s->parsed.guesses[i] = guess_height(blocks[i], at, s->base);
          s->parsed.guessed_at = at;
        }
        s->done.store(true, std::memory_order_release);
      }
    } catch (...) {
      s->parsed = {};
      s->failed = std::current_exception();
      s->done.store(true, std::memory_order_release);
    }
    s->done.notify_all();
    if (s->through.fetch_add(1, std::memory_order_acq_rel) == 1) s->parsed = {};
    s->ended.store(true, std::memory_order_release);
  });
}

// A block's layout is keyed by what it draws, so blocks that stayed keep
// theirs across an edit, and a block back near the view takes its own.
std::string block_key(const std::string& id, uint64_t& print, const MdBlock& b, const MdDocument& d,
                      const std::string& faces) {
  if (!print) print = print_of(b, d);
  char key[32];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(print));
  return cache_key(id) + "@" + key + faces;
}

// Where a laid-out element may be seen in the window, or null.
const Rect* clip_of(AppWindow& w, const Element& e) {
  for (const FrameNode& n : w.nodes())
    if (n.element == &e) return &n.clip;
  return nullptr;
}

// After layout: the heights the blocks were laid out at and what of the
// view can be seen; whether the frame must be built again, because blocks
// stood in at another width or where the view is seen now.
bool settle_whole(AppWindow& w, Culling& k, const Element& root) {
  const Rect* clip = clip_of(w, root);
  if (!clip || root.children.size() != k.first_child + k.pieces.size() + k.after) return false;
  auto forget = [&k] {
    k.heights.clear();
    k.seen = false;
    return true;
  };
  if (k.stood_in && root.bounds.w != k.width) return forget();
  if (!k.stood_in) {
    k.width = root.bounds.w;
    k.height = root.bounds.h;
    k.heights.resize(k.pieces.size());
  }
  for (size_t i = 0; i < k.pieces.size(); i++) {
    const Culling::Piece& piece = k.pieces[i];
    if (piece.stand_in) continue;
    float h = root.children[k.first_child + i].bounds.h;
    // Laid out again at the same width, a block keeps its height; should
    // it not, the others' places are not known.
    if (k.stood_in && h != k.heights[piece.first]) return forget();
    k.heights[piece.first] = h;
  }
  float top = std::max(clip->y, root.bounds.y) - root.bounds.y;
  float bottom = std::max(top, std::min(clip->y + clip->h, root.bounds.y + root.bounds.h) - root.bounds.y);
  bool moved = !k.seen || top != k.seen_top || bottom != k.seen_bottom;
  k.seen = true, k.seen_top = top, k.seen_bottom = bottom;
  if (!k.stood_in || bottom <= top || !moved) return false;
  for (size_t i = 0; i < k.pieces.size(); i++) {
    const Rect& b = root.children[k.first_child + i].bounds;
    float y = b.y - root.bounds.y;
    if (k.pieces[i].stand_in && y < bottom && y + b.h > top) return true;
  }
  return false;
}

// Takes `by` off the guesses of the blocks not measured above `first`,
// nearest first, none below nothing (a negative `by` adds to the nearest);
// how much was taken.
float take_off_guesses(Culling& k, size_t first, float by) {
  float left = by;
  for (size_t i = first; i-- > 0 && left != 0;) {
    if (k.measured[i]) continue;
    float d = std::min(k.heights[i], left);
    k.heights[i] -= d;
    left -= d;
  }
  return by - left;
}

// After layout of a view whose heights are guesses: the blocks laid out are
// measured (at a new width, the others are guessed again), and the frame is
// built again when a block standing in lies where the view is seen. Blocks
// measured above what was seen give what they grew or shrank by back to the
// guesses above them, so that what was seen keeps its place.
bool settle_guessing(AppWindow& w, Culling& k, const Element& root, const std::vector<MdBlock>& blocks, float base) {
  const Rect* clip = clip_of(w, root);
  if (!clip || root.children.size() != k.first_child + k.pieces.size() + k.after || k.heights.size() != blocks.size())
    return false;
  bool again = false;
  const float was_height = k.height;
  const bool guessed_again = root.bounds.w != k.width || k.rough;
  if (guessed_again) {
    if (root.bounds.w != k.width) k.measured.assign(blocks.size(), false);
    k.width = root.bounds.w;
    k.rough = false;
    guess_heights(k, blocks, base);
  }
  if (auto r = k.reading.lock()) r->state->width.store(k.width, std::memory_order_relaxed);
  float grew = 0;
  size_t first_built = blocks.size();
  for (size_t i = 0; i < k.pieces.size(); i++) {
    const Culling::Piece& piece = k.pieces[i];
    if (piece.stand_in) continue;
    const Rect& b = root.children[k.first_child + i].bounds;
    float h = b.h;
    if (k.seen && b.y - root.bounds.y < k.seen_top) grew += h - k.heights[piece.first];
    first_built = std::min(first_built, piece.first);
    k.heights[piece.first] = h;
    k.measured[piece.first] = true;
  }
  if (std::abs(grew) > 0.01f && std::abs(take_off_guesses(k, first_built, grew)) > 0.01f) again = true;
  k.height = column_height(k.heights);
  // The scroll bar and a parent sizing to the view take the better guess
  // in this frame, not at the next input.
  if (guessed_again && std::abs(k.height - was_height) > 0.5f) again = true;
  float top = std::max(clip->y, root.bounds.y) - root.bounds.y;
  float bottom = std::max(top, std::min(clip->y + clip->h, root.bounds.y + root.bounds.h) - root.bounds.y);
  k.seen = true, k.seen_top = top, k.seen_bottom = bottom;
  if (again) return true;
  if (bottom <= top) return false;
  for (size_t i = 0; i < k.pieces.size(); i++) {
    const Rect& b = root.children[k.first_child + i].bounds;
    float y = b.y - root.bounds.y;
    if (k.pieces[i].stand_in && y < bottom && y + b.h > top) return true;
  }
  return false;
}

// The height of a box standing in for the blocks from one that begins at
// `from` to the one that begins at `to`, such that the column, adding it
// and the gap as it adds each block and the gap, puts the next block
// exactly where it put it among all the blocks; none where no float does.
std::optional<float> stand_in_height(float from, float to) {
  auto next = [from](float h) { return from + (h + whole_gap); };
  float h = std::max(0.0f, to - from - whole_gap);
  for (int step = 0; step < 64; step++) {
    float at = next(h);
    if (at == to) return h;
    h = std::nextafter(h, at < to ? INFINITY : 0.0f);
  }
  return std::nullopt;
}

// The blocks of a view laid out whole. Its height is all of theirs, so a
// first frame and one at a new width lay every block out; a frame at the
// width of the last one builds only the blocks within a view's height of
// what was seen, the runs of others standing in as boxes as high as they
// were, and when the view is seen elsewhere after layout (a jump), it is
// built again at once for there.
void build_whole(AppWindow& w, Cache& c, const Painter& p, const std::string& id, const std::string& faces,
                 Element& root) {
  const auto& blocks = c.doc->root.children;
  if (!c.cull) c.cull = std::make_shared<Culling>();
  Culling& k = *c.cull;
  const bool guessing = c.text->size() > whole_layout_bytes;
  const bool carried = guessing && k.guessing && k.carried == c.parsed;
  if (k.faces != faces || (k.parsed != c.parsed && !carried)) k.heights.clear(), k.measured.clear(), k.seen = false;
  k.faces = faces, k.parsed = c.parsed, k.guessing = guessing;
  if (c.prints.size() != blocks.size()) c.prints.assign(blocks.size(), 0);
  if (k.guessing && k.heights.size() != blocks.size()) {
    // Not laid out yet: as wide as the window, seen from its top, until a
    // layout says where.
    Size window = w.size();
    if (k.width <= 0) k.width = window.w;
    k.measured.assign(blocks.size(), false);
    if (!k.seen) k.seen = true, k.seen_top = 0, k.seen_bottom = window.h;
    guess_first_heights(k, blocks, p.base, k.seen_bottom + std::max(k.seen_bottom - k.seen_top, 40 * p.base));
    k.height = column_height(k.heights);
  }
  const bool cull = k.heights.size() == blocks.size() && k.seen;
  float margin = std::max(k.seen_bottom - k.seen_top, 40 * p.base);
  float near_from = k.seen_top - margin, near_to = k.seen_bottom + margin;
  k.first_child = root.children.size();
  k.pieces.clear();
  k.stood_in = false;
  auto build = [&](size_t i) {
    Element b = p.block(blocks[i], 1);
    b.cache_key = block_key(id, c.prints[i], blocks[i], *c.doc, faces);
    root.child(std::move(b));
    k.pieces.push_back({i, i + 1, false});
  };
  if (!cull) {
    root.children.reserve(root.children.size() + blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) build(i);
  } else {
    auto stand_in = [&](size_t first, size_t end, float h) {
      root.child(div().h(px(h)).shrink(0));
      k.pieces.push_back({first, end, true});
      k.stood_in = true;
    };
    float y = 0, run_top = 0;
    size_t run = blocks.size();  // the first of the run standing in, if any
    auto close_run = [&](size_t end, float end_top) {
      if (run == blocks.size()) return;
      if (end == blocks.size()) {
        stand_in(run, end, std::max(0.0f, k.height - run_top));
      } else if (auto h = stand_in_height(run_top, end_top)) {
        stand_in(run, end, *h);
      } else {
        for (size_t j = run; j < end; j++) stand_in(j, j + 1, k.heights[j]);
      }
      run = blocks.size();
    };
    // Each block's top as the column places it: the one before's top, then
    // its height and the gap added to it.
    for (size_t i = 0; i < blocks.size(); i++) {
      float h = k.heights[i], top = y;
      y = y + (h + whole_gap);
      if (top < near_to && top + h > near_from) {
        close_run(i, top);
        build(i);
      } else if (run == blocks.size()) {
        run = i, run_top = top;
      }
    }
    close_run(blocks.size(), y);
  }
  k.after = 0;
  float note_height = 0;
  if (c.head) {
    Element note = p.note(reading_note(c.left));
    note_height = whole_gap + note.style.height.value;
    root.child(std::move(note));
    k.after = 1;
  }
  if (k.stood_in) {
    // Beside boxes standing in, the view keeps its height as laid out
    // whole, and no block may give any of it up.
    root.h(px(k.height + note_height));
    for (size_t i = k.first_child; i < root.children.size(); i++) root.children[i].shrink(0);
  }
  root.track_scroll(k.handle);
  // The view's state holds the handle: the check holds the state weakly.
  k.handle.state().settle = [&w, cull = std::weak_ptr(c.cull), doc = std::weak_ptr(c.doc), base = p.base](const Element& e) {
    auto k = cull.lock();
    if (!k) return false;
    if (!k->guessing) return settle_whole(w, *k, e);
    auto d = doc.lock();
    return d && settle_guessing(w, *k, e, d->root.children, base);
  };
}

}  // namespace

Element Markdown::render(AppWindow& w) const {
  const Theme& th = theme(w.app());
  Cache& c = w.element_state<Cache>(cache_key(id_));
  const bool grouped = !group_.empty() && next_seg_ && !scrolled_;
  std::optional<Parsed> fresh;
  const bool was_head = c.head;
  const float was_base = c.reading ? c.reading->state->base : 0;
  bool new_text = false;
  const size_t was_bytes = c.text ? c.text->size() : 0;
  const std::string& text = *text_;
  if (!c.doc || (c.text != owned_ && *c.text != text)) {
    new_text = true;
    const bool was_long = c.text && c.text->size() > parse_aside_bytes;
    c.reading.reset();
    c.text = owned_ ? owned_ : std::make_shared<const std::string>(text);
    // A member of a group numbers its blocks among the others' as
    // markdown_segments does, so it has its whole tree at once.
    if (text.size() > parse_aside_bytes && !grouped) {
      // In place of a long text shown whole (an edit), that text stays.
      if (!c.doc || c.head || !was_long) {
        size_t shown = 0;
        fresh = take_tree(parse_head(text, head_bytes, shown));
        c.head = true;
        c.left = text.size() - shown;
      }
      c.reading = std::make_shared<Reading>(c.text, th.font_size);
      if (!scrolled_) {
        if (!c.cull) c.cull = std::make_shared<Culling>();
        c.cull->reading = c.reading;
      }
    } else {
      fresh = take_tree(parse_markdown(text));
      c.head = false;
    }
  } else if (c.reading && c.reading->state->done.load(std::memory_order_acquire)) {
    if (std::exception_ptr failed = c.reading->state->failed) {
      // As a parse on the spot that threw: the frame shows the fault, the
      // next one reads the text again.
      c.reading.reset();
      free_aside(std::exchange(c.doc, nullptr));
      c.segs.clear();
      c.prints.clear();
      c.head = false;
      std::rethrow_exception(failed);
    }
    fresh = std::move(c.reading->state->parsed);
    c.reading.reset();
    c.head = false;
  }
  if (c.reading && !c.reading->poll) poll_reading(w, c.reading);
  if (fresh) {
    c.parsed++;
    c.segs = std::move(fresh->segs);
    std::shared_ptr<const MdDocument> was = std::exchange(c.doc, std::move(fresh->doc));
    struct FreeAside {
      std::shared_ptr<const MdDocument>& was;
      bool aside;
      ~FreeAside() {
        if (aside) free_aside(std::move(was));
      }
    } free_was{was, std::max(was_bytes, c.text->size()) > free_aside_bytes};
    std::vector<uint64_t> prints = std::move(fresh->prints);
    // A head read before the whole ends with the line of what is left, not
    // with the text's last blocks.
    const bool tails = !was_head && !c.head;
    std::vector<size_t> changed;
    auto kept = [&]() -> std::pair<size_t, size_t> {
      if (was_head && !new_text) return {head_kept(c.prints, *was, prints, *c.doc, changed), 0};
      return blocks_kept(c.prints, *was, prints, *c.doc, tails);
    };
    if (scrolled_) {
      // Rows of blocks that stayed keep their heights; only the run that
      // changed between them is new. A new view prints a block when its
      // row is first built, so its first frame prints what is in view.
      const size_t rows = prints.size() + (c.head ? 1 : 0);
      if (!c.rows || !was) {
        c.rows = std::make_shared<ListState>(rows, 3 * th.font_size);
      } else {
        const size_t was_rows = c.rows->count();
        auto [head, tail] = kept();
        c.rows->splice(head, was_rows - head - tail, rows - head - tail);
        for (size_t i : changed) c.rows->remeasure(i);
      }
      c.prints = std::move(prints);
    } else if (c.cull && c.cull->guessing && was && c.cull->heights.size() == was->root.children.size()) {
      // Blocks that stayed keep their measured heights, so what is seen
      // stays where it was.
      auto [head, tail] = kept();
      for (size_t i : changed) c.cull->measured[i] = false;
      const bool guessed = fresh->guessed_at == c.cull->width && was_base == th.font_size;
      carry_heights(*c.cull, head, tail, c.doc->root.children, th.font_size, guessed ? &fresh->guesses : nullptr);
      c.cull->carried = c.parsed;
      c.prints = std::move(prints);
    } else {
      c.prints = std::move(prints);
    }
  }
  Painter p{th, *c.doc, on_link_, th.font_size, c.segs.size()};
  if (grouped) {
    p.prefix = "g" + std::to_string(member_) + ":";
    p.first_seg = *next_seg_;
    *next_seg_ += c.segs.size();
  }
  // Laid out once per width: the same text in the same faces keeps its layout.
  char size[16];
  std::snprintf(size, sizeof size, "%g", double(th.font_size));
  std::string faces = std::string(selectable_ ? "s" : "") + "|" + th.font_family + "|" + th.mono_family + "|" + size;
  if (grouped) faces += "|" + p.prefix + std::to_string(p.first_seg);
  Element root;
  if (scrolled_) {
    // A block's layout is keyed by what it draws, so an edit lays out again
    // only the blocks it changed.
    auto doc = c.doc;
    auto prints = &c.prints;
    std::optional<std::string> note;
    if (c.head) note = reading_note(c.left);
    root = list(w, id_, *c.rows, [&p, doc, prints, &faces, &note, id = id_](size_t i) -> std::optional<Element> {
      if (i == doc->root.children.size() && note) return p.note(*note);
      if (i >= doc->root.children.size()) return std::nullopt;
      return div().flex_col().with([](Style& s) { s.padding.bottom = px(10); })
          .layout_key(block_key(id, (*prints)[i], doc->root.children[i], *doc, faces))
          .child(p.block(doc->root.children[i], 1));
    });
    root.text_color(th.foreground).font(th.font_family).text_size(px(th.font_size));
  } else {
    root = div().id(id_).flex_col().gap(whole_gap).text_color(th.foreground).font(th.font_family)
               .text_size(px(th.font_size));
  }
  if (grouped) {
    // The group's selection over this view's texts; the holder takes the
    // pointer and the keys.
    auto rects = std::make_shared<std::vector<Rect>>();
    Element hl = canvas(
        [gkey = group_key(group_), member = member_, self = id_, prefix = p.prefix, rects](const Rect&, AppWindow& w) {
          rects->clear();
          GroupCache& g = w.element_state<GroupCache>(gkey);
          if (!g.anchor || !g.focus) return;
          GPos a = std::min(*g.anchor, *g.focus), z = std::max(*g.anchor, *g.focus);
          if (member < a.member || member > z.member) return;
          const FrameNode* n = w.find(self);
          if (!n) return;
          const auto& nodes = w.nodes();
          for (size_t j = size_t(n - nodes.data()) + 1; j < n->end && j < nodes.size(); j++) {
            const Element& e = *nodes[j].element;
            if (e.kind != ElementKind::text || !e.id_.starts_with(prefix)) continue;
            size_t seg = std::strtoul(e.id_.c_str() + prefix.size(), nullptr, 10);
            GPos here{member, seg, 0};
            if (here < GPos{a.member, a.seg, 0} || GPos{z.member, z.seg, 0} < here) continue;
            size_t s = member == a.member && seg == a.seg ? std::min(a.byte, e.text.size()) : 0;
            size_t t = member == z.member && seg == z.seg ? std::min(z.byte, e.text.size()) : e.text.size();
            selection_rects(e, s, t, *rects);
          }
        },
        [rects, color = th.selection](const Rect&, PaintContext& cx) {
          for (const Rect& r : *rects) cx.scene.add(Quad{r, color});
        });
    hl.absolute().top(px(0)).left(px(0)).w(pct(100)).h(pct(100));
    root.child(std::move(hl));
  } else if (selectable_) {
    // The highlight, laid under the text: painted first, hit last.
    auto rects = std::make_shared<std::vector<Rect>>();
    std::string key = cache_key(id_);
    Element hl = canvas(
        [key, rects, scrolled = scrolled_](const Rect& b, AppWindow& w) {
          rects->clear();
          Cache& c = w.element_state<Cache>(key);
          if (!c.anchor || !c.focus) return;
          Pos a = std::min(*c.anchor, *c.focus), z = std::max(*c.anchor, *c.focus);
          const auto& nodes = w.nodes();
          for (size_t i = 0; i < nodes.size(); i++) {
            const Element& e = *nodes[i].element;
            if (e.kind != ElementKind::text || e.id_.size() < 2 || e.id_[0] != 's') continue;
            if (Rect r = b.intersect(e.bounds); !scrolled && (r.w <= 0 || r.h <= 0)) continue;
            size_t seg = std::strtoul(e.id_.c_str() + 1, nullptr, 10);
            if (seg < a.seg || seg > z.seg) continue;
            size_t s = seg == a.seg ? a.byte : 0, t = seg == z.seg ? z.byte : e.text.size();
            selection_rects(e, s, t, *rects);
          }
        },
        [rects, color = th.selection](const Rect&, PaintContext& cx) {
          for (const Rect& r : *rects) cx.scene.add(Quad{r, color});
        });
    hl.absolute().top(px(0)).left(px(0)).w(pct(100)).h(pct(100));
    root.child(std::move(hl));
    if (!c.focus_handle) c.focus_handle = w.app().focus_handle();
    FocusHandle fh = *c.focus_handle;
    root.key_context("Markdown").track_focus(fh);
    root.on_action<markdown::Copy>([id = id_](const markdown::Copy&, EventContext& cx) {
      std::string text = markdown_selected_text(cx.window, id);
      if (!text.empty()) cx.app.platform().write_clipboard(Selection::clipboard, {ClipboardItem{text, std::nullopt}});
    });
    root.on_action<markdown::SelectAll>([key](const markdown::SelectAll&, EventContext& cx) {
      Cache& c = cx.window.element_state<Cache>(key);
      if (c.segs.empty() && !c.head) return;
      c.anchor = Pos{0, 0};
      // Of a text not all read yet: to its end, wherever that turns out.
      if (c.head) c.focus = Pos{size_t(-1), size_t(-1)};
      else c.focus = Pos{c.segs.size() - 1, c.segs.back()->text.size()};
      cx.window.refresh();
    });
    root.on_mouse(PointerEvent::down, Phase::bubble, [key, fh](const MouseEvent& me, EventContext& cx) {
      if (me.button != MouseButton::left) return;
      AppWindow& w = cx.window;
      w.focus(fh);
      const FrameNode* n = w.find(cx.target);
      if (!n) return;
      size_t md = size_t(n - w.nodes().data());
      auto at = pos_at(w, md, me.position);
      Cache& c = w.element_state<Cache>(key);
      if (!at || at->seg >= c.segs.size()) return;
      if (me.click_count == 2) {
        auto [s, e] = word_around(c.segs[at->seg]->text, at->byte);
        c.anchor = Pos{at->seg, s};
        c.focus = Pos{at->seg, e};
        w.refresh();
        return;
      }
      if ((me.mods & mod_shift) && c.anchor) c.focus = at;
      else c.anchor = c.focus = at;
      c.pressed = me.position;
      w.refresh();
    });
    // The pointer is taken only once it moves, so a plain click still
    // reaches a link.
    root.on_mouse(PointerEvent::move, Phase::bubble, [key](const MouseEvent& me, EventContext& cx) {
      AppWindow& w = cx.window;
      Cache& c = w.element_state<Cache>(key);
      if (!c.pressed || w.dragging()) return;
      if (!drag_started(*c.pressed, me.position)) return;
      const FrameNode* n = w.find(cx.target);
      if (!n) return;
      size_t md = size_t(n - w.nodes().data());
      auto extend = [key, md](const MouseEvent& e, AppWindow& win) {
        auto p = pos_at(win, md, e.position);
        if (!p) return;
        win.element_state<Cache>(key).focus = p;
        win.refresh();
      };
      extend(me, w);
      w.capture_pointer(extend, [key](const MouseEvent&, AppWindow& win) { win.element_state<Cache>(key).pressed.reset(); });
    });
    root.on_mouse(PointerEvent::up, Phase::capture, [key](const MouseEvent&, EventContext& cx) {
      cx.window.element_state<Cache>(key).pressed.reset();
    });
  }
  if (!scrolled_) build_whole(w, c, p, id_, faces, root);
  return root;
}

}  // namespace kit
