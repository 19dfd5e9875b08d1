// ui-demo: draws one of a few fixed scenes with the framework's ground
// (platform, renderer, text), offscreen into a PNG or in a window, and
// reports what it did as JSON lines. The tests and benchmarks drive it.
//   ui-demo --scene NAME --size WxH --offscreen FILE.png [--frames N --report]
//   ui-demo --scene NAME --size WxH --window [--app-id ID]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/render/svg.hpp"
#include "desktop/ui/text/builtin_fonts.hpp"
#include "desktop/ui/text/text.hpp"

namespace {

using namespace ui;

// Omitted flags keep the defaults set here, so a bare --window draws basics at 800 by 600.
// WindowDemo holds a reference to this struct, so it must outlive the window.
struct Options {
  std::string scene = "basics";
  int width = 800, height = 600;
  std::string offscreen;
  bool window = false;
  std::string app_id = "io.varlith.ui-demo";
  int frames = 1;
  bool report = false;
};

// Returns 2 so that main can write "return usage(...)"; failures at run time return 1 instead. The
// reason goes out before the usage text, and the test checks that stderr begins with it.
int usage(const std::string& why) {
  std::fprintf(stderr, "ui-demo: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: ui-demo --scene basics|dense --size WxH (--offscreen FILE.png [--frames N --report] | --window "
               "[--app-id ID])\n");
  return 2;
}

// Holds what outlives a single frame: the text system and the icon. Call load_fonts once before
// the first build, then finish_frame after each draw.
class Demo {
 public:
  kelm::Result<void> load_fonts() {
    for (auto batch : {builtin_terminal_faces(), builtin_ui_faces()}) {
      std::vector<std::span<const uint8_t>> data;
      for (auto& f : batch) data.push_back(f.data);
      if (auto r = text_.add_fonts(data); !r) return r;
    }
    // The inner square runs the opposite way round from the outer one, so it stays a hole under
    // the nonzero fill rule as well as under even-odd.
    auto icon = parse_path_data("M2 2H22V22H2Z M8 8V16H16V8Z");
    if (!icon) return kelm::fail(icon.error());
    icon_.shapes.push_back({std::move(*icon)});
    return {};
  }

  // Any name but "dense" draws basics; main has already refused names it doesn't know.
  void build(const std::string& scene, Scene& s, Renderer& gpu, Size size) {
    s.clear_color = Color::hex(0x202020);
    if (scene == "dense") dense(s, gpu, size);
    else basics(s, gpu);
  }

  void finish_frame() { text_.finish_frame(); }

 private:
  // len counts bytes, not characters, so callers pass the string's size() to cover all of it with
  // one run.
  TextRun run(size_t len, std::string family, Color color = Color::hex(0xffffff)) {
    return TextRun{len, Font{std::move(family)}, color};
  }

  // The test samples fixed pixels of this scene, so a change of position, size or color here needs
  // the same change in basics_pixels and check_basics.
  void basics(Scene& s, Renderer& gpu) {
    s.add(Quad{{40, 40, 200, 120}, Color::hex(0xe03c31), {}, {}, BorderStyle::solid, Corners::all(16)});
    s.add(Quad{{280, 40, 200, 120}, Color::hex(0x2a6fdb), Edges::all(4), Color::hex(0xffffff)});
    // Added before its quad so that the quad covers the middle and just the soft rim shows. The
    // test samples it at y 166, six pixels below the quad's bottom edge at 160.
    s.add(Shadow{{520, 40, 200, 120}, {}, Color::hex(0x000000, 0.5f), {0, 4}, 12, 0});
    s.add(Quad{{520, 40, 200, 120}, Color::hex(0x3cb371)});
    std::string title = "Varlith Geist 0123";
    TextRun t = run(title.size(), "Geist");
    auto line = text_.layout_line(title, 32, std::span(&t, 1));
    text_.paint(s, gpu.mono_atlas(), gpu.color_atlas(), *line, {40, 272});
    std::string mono = "mono \xe2\x94\x9c\xe2\x94\x80 \xe2\x9c\x93 wavy";
    TextRun m = run(mono.size(), "DejaVu Sans Mono");
    m.underline = UnderlineStyle{Color::hex(0xffffff), 1, true};
    auto mline = text_.layout_line(mono, 20, std::span(&m, 1));
    text_.paint(s, gpu.mono_atlas(), gpu.color_atlas(), *mline, {40, 330});
    paint_svg(s, gpu.mono_atlas(), 0x1c0, icon_, {40, 360, 48, 48}, Color::hex(0xffcc00));
    // With no fill, the gaps between the dashes show the clear color, which the test looks for
    // along row 201.
    s.add(Quad{{280, 200, 200, 80}, {}, Edges::all(2), Color::hex(0xffffff), BorderStyle::dashed});
  }

  // A terminal-like grid of mixed styles, with many rounded bordered quads
  // and shadows over it: a heavy full redraw.
  void dense(Scene& s, Renderer& gpu, Size size) {
    constexpr int cols = 240, rows = 56;
    float cw = size.w / cols, ch = size.h / rows;
    // Sizes the font so that one glyph advances exactly one cell. At a width of 800, cw is 3.33
    // and the font size about 5.54.
    float font_size = cw / 0.602f;  // DejaVu Sans Mono advances 0.602 em
    static const uint32_t palette[] = {0xd8d8d8, 0xe06c75, 0x98c379, 0xe5c07b, 0x61afef, 0xc678dd, 0x56b6c2, 0xffffff};
    static const char* words[] = {"kelm", "tmux", "worker", "agent", "build", "ok", "--watch", "src/main.cpp", "42",
                                  "[done]", "varlith", "├─", "→", "✓", "λ", "error:"};
    // The seed starts afresh on each call, so the same size gives the same picture every frame.
    // Adding, removing or reordering a rnd call changes everything drawn after it.
    uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned wraparound. The shift drops the low
    // bits, which repeat after short periods, and the result lies in 0 to n - 1, so n must not be
    // 0.
    auto rnd = [&](uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    for (int r = 0; r < rows; r++) {
      int col = 0;
      while (col < cols) {
        std::string text;
        // The limit is drawn again on every pass and lies between 8 and 21 bytes. Text of 10 bytes
        // grows on for draws of 3 to 13 and stops for 0 to 2.
        while (text.size() < 8 + rnd(14)) {
          text += words[rnd(16)];
          text += ' ';
        }
        // Count cells (code points) and cut at the grid's edge.
        std::string cut;
        int cells = 0;
        // Since col is below cols and text holds at least 8 bytes, this takes at least one cell,
        // so the outer loop always moves on.
        for (size_t i = 0; i < text.size() && col + cells < cols;) {
          size_t n = 1;
          unsigned char c = static_cast<unsigned char>(text[i]);
          // The lead byte tells how long the UTF-8 sequence is, so a cut never splits a character.
          // "├─" is 6 bytes but 2 cells. This needs valid UTF-8 in words and counts each code
          // point as one cell.
          if (c >= 0xf0) n = 4;
          else if (c >= 0xe0) n = 3;
          else if (c >= 0xc0) n = 2;
          cut += text.substr(i, n);
          i += n;
          cells++;
        }
        TextRun t = run(cut.size(), "DejaVu Sans Mono", Color::hex(palette[rnd(8)]));
        // Values 0, 6 and 7 leave the text plain, so about three pieces in eight have no extra
        // styling.
        uint32_t style = rnd(8);
        if (style == 1) t.font.weight = 700;
        if (style == 2) t.underline = UnderlineStyle{t.color, 1, false};
        if (style == 3) t.strikethrough = StrikethroughStyle{t.color, 1};
        if (style == 4) t.underline = UnderlineStyle{t.color, 1, true};
        // The background goes into the scene before the text, so the glyphs lie on top of it.
        if (style == 5)
          s.add(Quad{{col * cw, r * ch, cells * cw, ch}, Color::hex(0x2c313a)});
        auto line = text_.layout_line(cut, font_size, std::span(&t, 1), cw);
        text_.paint_in_box(s, gpu.mono_atlas(), gpu.color_atlas(), *line, {col * cw, r * ch}, ch);
        col += cells;
      }
    }
    for (int i = 0; i < 40; i++) {
      // Braced initializers are evaluated left to right, so x takes the first draw and y the
      // second. At 640x360 x stays below 440 and y below 240, which keeps the 180 by 100 box
      // inside the picture.
      Rect b{float(rnd(uint32_t(size.w - 200))), float(rnd(uint32_t(size.h - 120))), 180, 100};
      s.add(Shadow{b, Corners::all(8), Color::hex(0, 0.4f), {0, 6}, 16, 0});
    }
    for (int i = 0; i < 400; i++) {
      // Four draws in order: x, y, width, height. Widths run from 40 to 119 and heights from 24 to
      // 63, so some quads cross the right or bottom edge.
      Rect b{float(rnd(uint32_t(size.w - 60))), float(rnd(uint32_t(size.h - 40))), 40 + float(rnd(80)), 24 + float(rnd(40))};
      s.add(Quad{b, Color::hex(palette[rnd(8)], 0.35f), Edges::all(1), Color::hex(0xffffff, 0.6f), BorderStyle::solid,
                 Corners::all(6)});
    }
  }

  TextSystem text_;
  SvgDocument icon_;
};

// A JSON string; the demo's lines are few and small, so no JSON library.
std::string json_string(std::string_view s) {
  std::string out = "\"";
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

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in order.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank. With 3 samples, p 0.5 gives 1.5, cut to index 1, and p 0.99 gives
  // 2.48, cut to index 2, the slowest. The empty check above keeps size() - 1 from wrapping.
  size_t i = size_t(std::clamp(p * double(v.size() - 1) + 0.5, 0.0, double(v.size() - 1)));
  return v[i];
}

int run_offscreen(const Options& o, Demo& demo) {
  auto gpu = Renderer::create({.width = o.width, .height = o.height});
  if (!gpu) {
    std::fprintf(stderr, "ui-demo: %s\n", gpu.error().message().c_str());
    return 1;
  }
  Scene scene;
  std::vector<double> times;
  for (int f = 0; f < o.frames; f++) {
    auto t0 = std::chrono::steady_clock::now();
    // The scene is built inside the draw call, so the measured time covers layout and painting as
    // well as drawing. Reading back and writing the PNG come after the loop and are not timed.
    auto r = (*gpu)->draw(scene, [&](Scene& s) { demo.build(o.scene, s, **gpu, {float(o.width), float(o.height)}); });
    demo.finish_frame();
    if (!r) {
      std::fprintf(stderr, "ui-demo: %s\n", r.error().message().c_str());
      return 1;
    }
    times.push_back(ms_since(t0));
  }
  auto img = (*gpu)->read_back();
  if (!img) {
    std::fprintf(stderr, "ui-demo: %s\n", img.error().message().c_str());
    return 1;
  }
  if (auto w = write_png(o.offscreen, *img); !w) {
    std::fprintf(stderr, "ui-demo: %s\n", w.error().message().c_str());
    return 1;
  }
  if (o.report) {
    Atlas& m = (*gpu)->mono_atlas();
    Atlas& c = (*gpu)->color_atlas();
    // Counts both atlases together: 90 hits and 10 misses report 0.9000. With no lookups the rate
    // prints as 0, since 0/0 would print a NaN, which JSON does not allow.
    double lookups = double(m.hits() + m.misses() + c.hits() + c.misses());
    std::printf("{\"frames\":%d,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"atlas_hit_rate\":%.4f}\n", o.frames,
                percentile(times, 0.5), percentile(times, 0.99), lookups ? double(m.hits() + c.hits()) / lookups : 0.0);
  }
  return 0;
}

// Set by the signal handler, a close request or a failed draw, and read by the loop's predicate in
// run_window.
std::atomic<bool> quit = false;
Platform* running = nullptr;

// Call open before the loop runs: the callbacks use window_ and gpu_ without checking them.
class WindowDemo final : public WindowHandler {
 public:
  WindowDemo(const Options& o, Demo& demo) : o_(o), demo_(demo) {}

  kelm::Result<void> open(Platform& p) {
    auto w = p.open_window({"ui-demo", o_.app_id, {0, 0, float(o_.width), float(o_.height)}, {}}, *this);
    if (!w) return kelm::fail(w.error());
    window_ = std::move(*w);
    float s = window_->scale();
    // The renderer works in device pixels while the options are logical: 800x600 at scale 1.5
    // makes 1200x900. on_resize does the same conversion.
    auto gpu = Renderer::create({.width = int(o_.width * s), .height = int(o_.height * s), .surface = window_->native_surface()});
    if (!gpu) return kelm::fail(gpu.error());
    gpu_ = std::move(*gpu);
    return {};
  }

  void on_frame() override {
    auto t0 = std::chrono::steady_clock::now();
    // The scene is built in logical units from the current bounds, and reset hands it the scale,
    // read anew each frame.
    Rect b = window_->bounds();
    scene_.reset(window_->scale());
    auto r = gpu_->draw(scene_, [&](Scene& s) { demo_.build(o_.scene, s, *gpu_, {b.w, b.h}); });
    demo_.finish_frame();
    if (!r) {
      std::fprintf(stderr, "ui-demo: %s\n", r.error().message().c_str());
      quit = true;
      return;
    }
    // Counted after the draw succeeds, so the first line says frame 1, which the test waits for.
    std::printf("{\"frame\":%d,\"ms\":%.3f}\n", ++frames_, ms_since(t0));
    // Stdout is fully buffered when it is a pipe, so without the flush a reader would not see the
    // line while the demo runs.
    std::fflush(stdout);
  }

  void on_key(const KeyEvent& e) override {
    if (!e.down) return;
    std::string mods;
    for (const auto& m : modifier_names(e.mods)) mods += (mods.empty() ? "" : ",") + json_string(m);
    // The test matches this whole line literally, so field order and spacing matter.
    std::printf("{\"type\":\"key\",\"key\":%s,\"mods\":[%s],\"text\":%s}\n", json_string(e.key).c_str(), mods.c_str(),
                json_string(e.text).c_str());
    std::fflush(stdout);
  }

  void on_resize(Size logical, float scale) override {
    gpu_->resize(int(logical.w * scale), int(logical.h * scale));
  }

  void on_close_requested() override { quit = true; }

 private:
  const Options& o_;
  Demo& demo_;
  std::unique_ptr<Window> window_;
  // Declared after window_ and so destroyed before it, while the surface it was created on still
  // exists.
  std::unique_ptr<Renderer> gpu_;
  Scene scene_;
  int frames_ = 0;
};

int run_window(const Options& o, Demo& demo) {
  auto p = Platform::x11();
  if (!p) {
    std::fprintf(stderr, "ui-demo: %s\n", p.error().message().c_str());
    return 1;
  }
  // Set before the handlers are installed, because the handler wakes the loop through it.
  running = p->get();
  struct sigaction sa {};
  // Converts to a plain function pointer because it captures nothing, which is why quit and
  // running are globals.
  sa.sa_handler = [](int) {
    quit = true;
    if (running) running->wake();
  };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int status = 0;
  {
    // The inner block destroys the window and its renderer while the platform is still alive.
    WindowDemo w(o, demo);
    if (auto r = w.open(**p); !r) {
      std::fprintf(stderr, "ui-demo: %s\n", r.error().message().c_str());
      return 1;
    }
    (*p)->run([] { return !quit.load(); });
  }
  running = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Steps i onto the value so that the loop goes on after it. The next argument is taken
    // whatever it looks like: "--scene --report" names a scene "--report", which is refused below.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--scene" || a == "--size" || a == "--offscreen" || a == "--frames" || a == "--app-id") {
      const std::string* v = value();
      if (!v) return usage(a + " needs a value");
      if (a == "--scene") o.scene = *v;
      else if (a == "--offscreen") o.offscreen = *v;
      else if (a == "--app-id") o.app_id = *v;
      else if (a == "--frames") {
        // atoi gives 0 for text that is not a number, so the check below refuses that too.
        o.frames = std::atoi(v->c_str());
        if (o.frames < 1) return usage("--frames takes a count of at least 1");
      } else if (std::sscanf(v->c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width < 1 || o.height < 1 ||
                 o.width > 16384 || o.height > 16384) {
        return usage("--size takes WIDTHxHEIGHT, such as 800x600");
      }
    } else if (a == "--window") {
      o.window = true;
    } else if (a == "--report") {
      o.report = true;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (o.scene != "basics" && o.scene != "dense") return usage("unknown scene " + o.scene);
  // Equal sides mean both modes were given or neither was; exactly one passes.
  if (o.window == !o.offscreen.empty()) return usage("give one of --offscreen FILE.png and --window");
  // Created ahead of font loading, in window mode only. Declared before demo, it is destroyed
  // after it.
  std::optional<EarlyRenderer> early;
  if (o.window) early.emplace();
  Demo demo;
  if (auto r = demo.load_fonts(); !r) {
    std::fprintf(stderr, "ui-demo: %s\n", r.error().message().c_str());
    return 1;
  }
  return o.window ? run_window(o, demo) : run_offscreen(o, demo);
}
