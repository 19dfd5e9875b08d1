/*
 * Feeds input to an application on the headless platform and reads back what its windows show. An
 * input call addressed by id finds the element's bounds, sends a platform event at their centre
 * and runs the executor until idle, so the next call meets the updated state. Those calls return
 * false when the id is not found. A null window means the first one opened, so open has to come
 * before any input. The dumps read existing nodes or a given scene, while boxes_meeting and shot
 * draw the window anew.
 */
#include "desktop/ui/test/testkit.hpp"

#include <algorithm>
#include <cstdio>

#include "desktop/ui/render/renderer.hpp"

namespace ui::test {

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes of UTF-8 sequences, 0x80 and up, are not taken for negative values below
  // 0x20; they pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

KeyEvent key_event(std::string_view keystroke) {
  KeyEvent e;
  auto k = Keystroke::parse(keystroke);
  // A keystroke that does not parse gives a default event, not an error.
  if (!k) return e;
  e.key = k->key;
  e.mods = k->mods;
  // "a" types a character, while "ctrl-a" and "escape" carry no text.
  if (e.key.size() == 1 && !(e.mods & (mod_control | mod_alt | mod_super))) e.text = e.key;
  // This key goes by a five-letter name, so the one-character test above misses it.
  if (e.key == "space") e.text = " ";
  return e;
}

TestApp::TestApp() {
  install_timers(app, exec);
  // A failed font load is only reported; the application stays usable for tests that go on without
  // it.
  if (auto r = app.load_builtin_fonts(); !r) std::fprintf(stderr, "testkit: %s\n", r.error().message().c_str());
}

TestApp::~TestApp() = default;

AppWindow& TestApp::open(std::function<Element(AppWindow&)> render, Size size) {
  auto w = app.open_window({"test", "io.varlith.test", {0, 0, size.w, size.h}, {}}, std::move(render));
  (*w)->layout_cache().count_fresh();
  // The place in this list is the window number sent to the platform with each event, so the order
  // of opening matters.
  windows_.push_back(*w);
  run_until_idle();
  return **w;
}

size_t TestApp::index_of(AppWindow* w) {
  for (size_t i = 0; i < windows_.size(); i++)
    if (windows_[i] == w) return i;
  return 0;
}

// Bounds at 10,20 of size 100 by 40 give the point 60,40.
std::optional<Point> TestApp::centre(const std::string& id, AppWindow* w) {
  auto b = pick(w)->bounds_of(id);
  if (!b) return std::nullopt;
  return Point{b->x + b->w / 2, b->y + b->h / 2};
}

void TestApp::move_to(Point p, AppWindow* w) {
  platform.send_pointer(index_of(pick(w)), {PointerEvent::move, MouseButton::left, p});
  run_until_idle();
}
void TestApp::press(Point p, AppWindow* w) {
  platform.send_pointer(index_of(pick(w)), {PointerEvent::down, MouseButton::left, p});
  run_until_idle();
}
void TestApp::release(Point p, AppWindow* w) {
  platform.send_pointer(index_of(pick(w)), {PointerEvent::up, MouseButton::left, p});
  run_until_idle();
}

void TestApp::ime_preedit(std::string_view text, AppWindow* w) {
  // The last argument puts the caret after the whole text, counted in bytes.
  platform.ime_preedit(index_of(pick(w)), std::string(text), text.size());
  run_until_idle();
}

void TestApp::ime_commit(std::string_view text, AppWindow* w) {
  platform.ime_commit(index_of(pick(w)), std::string(text));
  run_until_idle();
}

bool TestApp::drop_paths(const std::string& id, std::vector<std::string> paths, AppWindow* w) {
  auto p = centre(id, w);
  if (!p) return false;
  // Read right after the executor goes idle, so it stays false unless the answer has come by then.
  bool took = false;
  platform.drop_paths(index_of(pick(w)), *p, std::move(paths), [&took](bool t) { took = t; });
  run_until_idle();
  return took;
}

std::string TestApp::clipboard_text(Selection which) const {
  // The first item that holds text wins; items without text are passed over.
  for (auto& item : platform.clipboard(which))
    if (item.text) return *item.text;
  return {};
}

void TestApp::set_clipboard_text(std::string text, Selection which) {
  platform.write_clipboard(which, {ClipboardItem{std::move(text), std::nullopt}});
}

// The centre is looked up once, so with times at 2 both presses land on the same point even if the
// first click moves the element.
bool TestApp::click(const std::string& id, AppWindow* w, int times) {
  auto p = centre(id, w);
  if (!p) return false;
  move_to(*p, w);
  for (int i = 0; i < times; i++) {
    press(*p, w);
    release(*p, w);
  }
  return true;
}

bool TestApp::hover(const std::string& id, AppWindow* w) {
  auto p = centre(id, w);
  if (!p) return false;
  move_to(*p, w);
  return true;
}

bool TestApp::drag(const std::string& from, const std::string& to, AppWindow* w) {
  // Both ends are found before the press, so a layout change during the drag does not shift the
  // target.
  auto a = centre(from, w), b = centre(to, w);
  if (!a || !b) return false;
  move_to(*a, w);
  press(*a, w);
  // Through a midpoint, so the drag starts before it arrives.
  move_to({(a->x + b->x) / 2, (a->y + b->y) / 2}, w);
  move_to(*b, w);
  release(*b, w);
  return true;
}

bool TestApp::scroll(const std::string& id, Point pixels, AppWindow* w) {
  auto p = centre(id, w);
  if (!p) return false;
  platform.send_scroll(index_of(pick(w)), {*p, {}, pixels, true});
  run_until_idle();
  return true;
}

void TestApp::key(std::string_view keystroke, AppWindow* w) {
  platform.send_key(index_of(pick(w)), key_event(keystroke));
  run_until_idle();
}

// One key event for each byte, which fits ASCII text, and a single run until idle after the last
// one, unlike key.
void TestApp::type(std::string_view text, AppWindow* w) {
  for (char c : text) {
    KeyEvent e;
    e.key = std::string(1, c);
    e.text = e.key;
    platform.send_key(index_of(pick(w)), e);
  }
  run_until_idle();
}

bool TestApp::focus(const std::string& id, AppWindow* w) {
  const FrameNode* n = pick(w)->find(id);
  // An element that tracks no focus handle is refused just like a missing one.
  if (!n || !n->element->focus) return false;
  pick(w)->focus(*n->element->focus);
  run_until_idle();
  return true;
}

namespace {
std::string num(float v) {
  char buf[32];
  // Whole numbers come out without a decimal point, 100 as 100, and a half as 0.5.
  std::snprintf(buf, sizeof buf, "%.7g", double(v));
  return buf;
}
}  // namespace

std::string TestApp::dump_tree(const AppWindow& w) {
  std::string out = "{\"elements\":[";
  bool first = true;
  for (const FrameNode& n : w.nodes()) {
    // Nodes without a path are left out, which is why the comma hangs on a flag and not on the
    // node's place.
    if (n.path.empty()) continue;
    const Element& e = *n.element;
    out += first ? "" : ",";
    first = false;
    out += "{\"id\":" + json_quote(e.id_) + ",\"path\":" + json_quote(n.path) + ",\"bounds\":[" + num(e.bounds.x) + "," +
           num(e.bounds.y) + "," + num(e.bounds.w) + "," + num(e.bounds.h) + "]";
    if (e.kind == ElementKind::text) {
      // Shaped text is taken as it stands. Wrapped text is joined from its line ranges: 0 to 5 and
      // 6 to 11 of "hello world" give hello and world with a newline between, the blank at 5
      // dropped.
      std::string shown;
      if (e.shaped) shown = e.shaped->text;
      else
        for (auto& l : e.wrapped) shown += (shown.empty() ? "" : "\n") + e.text.substr(l.start, l.end - l.start);
      out += ",\"text\":" + json_quote(shown);
    }
    if (n.state && n.state->second.hovered) out += ",\"hovered\":true";
    out += "}";
  }
  return out + "]}";
}

std::string TestApp::dump_scene(const Scene& s) {
  // Indexed by the instance's first meta value, so the order must follow those numbers; a value
  // past the end prints as a question mark.
  static const char* kinds[] = {"quad", "shadow", "mono", "color", "decoration"};
  std::string out;
  for (const Instance& i : s.instances()) {
    uint32_t k = i.meta[0];
    out += std::string(k < 5 ? kinds[k] : "?") + " " + num(i.bounds[0]) + "," + num(i.bounds[1]) + " " + num(i.bounds[2]) +
           "x" + num(i.bounds[3]);
    char c[48];
    std::snprintf(c, sizeof c, " rgba(%.3g,%.3g,%.3g,%.3g)\n", double(i.color[0]), double(i.color[1]), double(i.color[2]),
                  double(i.color[3]));
    out += c;
  }
  // Three vertices make a triangle, so nine are reported as 3 triangles.
  if (!s.path_vertices().empty()) out += "paths " + std::to_string(s.path_vertices().size() / 3) + " triangles\n";
  return out;
}

std::vector<Rect> TestApp::boxes_meeting(AppWindow& w, const std::string& id) {
  std::vector<Rect> out;
  std::optional<Rect> b = w.bounds_of(id);
  if (!b) return out;
  // Scratch atlases and a scratch scene: only the bounds and kinds of the drawn instances are
  // used.
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  Scene scene;
  w.draw(scene, mono, color);
  // Slack against rounding, so edges that differ by less than a hundredth count as equal.
  constexpr float e = 0.01f;
  auto within = [&](const Rect& a, const Rect& c) {
    return a.x >= c.x - e && a.y >= c.y - e && a.x + a.w <= c.x + c.w + e && a.y + a.h <= c.y + c.h + e;
  };
  for (const Instance& i : scene.instances()) {
    Rect q{i.bounds[0], i.bounds[1], i.bounds[2], i.bounds[3]};
    // Overlap has to exceed the slack: a box ending at x 100 does not meet an element that starts
    // there.
    bool meets = q.x < b->x + b->w - e && b->x < q.x + q.w - e && q.y < b->y + b->h - e && b->y < q.y + q.h - e;
    // What the element draws inside itself (a caret, a selection) is not a
    // box around it.
    bool own = within(*b, q) && within(q, *b);
    // Only quads count. For an element at 10,10 of 100 by 30, a quad with the same bounds is kept
    // as its own and a 200 by 200 card at 0,0 as its holder, while a caret at 12,14 of 1 by 20
    // lies inside and is dropped.
    if (i.meta[0] == 0 && meets && (own || !within(q, *b))) out.push_back(q);
  }
  // Stable, so boxes of equal area keep their drawing order.
  std::stable_sort(out.begin(), out.end(), [](const Rect& a, const Rect& c) { return a.w * a.h < c.w * c.h; });
  return out;
}

kelm::Result<void> TestApp::shot(AppWindow& w, const std::string& file) {
  Size sz = w.size();
  auto gpu = Renderer::create({.width = int(sz.w), .height = int(sz.h)});
  if (!gpu) return kelm::fail(gpu.error());
  Scene scene;
  // The window draws with this renderer's own atlases, so the glyphs it places are in the textures
  // the renderer reads.
  if (auto r = (*gpu)->draw(scene, [&](Scene& s) { w.draw(s, (*gpu)->mono_atlas(), (*gpu)->color_atlas()); }); !r)
    return kelm::fail(r.error());
  auto img = (*gpu)->read_back();
  if (!img) return kelm::fail(img.error());
  return write_png(file, *img);
}

}  // namespace ui::test
