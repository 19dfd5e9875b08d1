// kit-gallery [--window] PAGE [--file F]: a page of the component library, 800×600,
// dark. Headless by default (offscreen shots on the software renderer);
// with --window in a window of the X server at 0,0, drawn with Vulkan and
// used with the real pointer and keys. Either way it takes commands on
// standard input and answers in JSON lines:
//   click ID | hover ID | focus ID | key K | press X,Y | drag X,Y X,Y |
//   scroll ID DX,DY | selected ID | layout ID | advance MS | wait MS | dump | shot FILE.png |
//   resize W H (headless) | layouts (keyed layouts made since the last ask) | help
// on the input page: type TEXT | text ID | clipboard; on the list page:
//   scroll_to LIST I top|center|nearest | grow LIST I LINES | append LIST N | built LIST
// The window mode ends when standard input does or the window is closed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/ui/core/utf16.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace ui;
using ui::test::json_quote;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<Point> point(const std::string& s) {
  float x, y;
  char comma;
  std::istringstream in(s);
  if (!(in >> x >> comma >> y) || comma != ',') return std::nullopt;
  return Point{x, y};
}

constexpr Size page_size{800, 600};

class Gallery {
 public:
  Gallery(App& app, Executor& exec) : app_(app), exec_(exec) {}

  // The markdown page's text, from --file.
  std::optional<std::string> file_text;

  kelm::Result<void> start(const std::string& page, const std::function<kelm::Result<AppWindow*>(std::function<Element(AppWindow&)>)>& open) {
    std::function<Element(AppWindow&)> render;
    if (page == "controls") {
      controls_.emplace(app_, exec_, say);
      render = [this](AppWindow& w) { return controls_->render(w); };
    } else if (page == "input") {
      input_.emplace(app_, say);
      render = [this](AppWindow& w) { return input_->render(w); };
    } else if (page == "chart") {
      chart_.emplace(app_);
      render = [this](AppWindow& w) { return chart_->render(w); };
    } else if (page == "markdown") {
      markdown_.emplace(app_, say, file_text);
      render = [this](AppWindow& w) { return markdown_->render(w); };
    } else if (page == "list") {
      list_.emplace(app_, say);
      render = [this](AppWindow& w) { return list_->render(w); };
    } else {
      return kelm::fail("unknown page " + page + " (controls, markdown, chart, input, list)");
    }
    auto w = open(std::move(render));
    if (!w) return kelm::fail(w.error());
    w_ = *w;
    w_->layout_cache().count_fresh();
    exec_.run_until_idle();
    return {};
  }

  bool run(const std::string& text) {
    test::CommandLine line(text);
    bool ok = w_ && (line.empty() || commands_.run(line).empty());
    report();
    return ok;
  }

  // What changed beside the commands' own events: the tooltip and the
  // prompt's answer. The window mode asks after every turn of its loop.
  void report() {
    if (controls_) controls_->poll();
    if (!w_) return;
    std::optional<std::string> tip;
    if (const Element* v = w_->tooltip()) {
      std::string s;
      std::function<void(const Element&)> walk = [&](const Element& e) {
        s += e.text;
        for (auto& c : e.children) walk(c);
      };
      walk(*v);
      tip = s;
    }
    if (tip != tip_) {
      tip_ = tip;
      say("{\"tooltip\":" + (tip ? json_quote(*tip) : std::string("null")) + "}");
    }
  }

  // The window went: nothing is addressed to it any more.
  void forget_window() { w_ = nullptr; }

 private:
  // Input goes to the window as the window system would hand it over.
  void pointer(PointerEvent::Kind kind, Point p) {
    w_->on_pointer({kind, MouseButton::left, p});
    exec_.run_until_idle();
  }
  std::optional<Point> centre(const std::string& id) const {
    auto b = w_->bounds_of(id);
    if (!b) return std::nullopt;
    return Point{b->x + b->w / 2, b->y + b->h / 2};
  }
  void press_at(Point p) {
    pointer(PointerEvent::move, p);
    pointer(PointerEvent::down, p);
    pointer(PointerEvent::up, p);
  }

  static std::string ok(bool done) { return done ? std::string() : std::string("cannot run"); }

  test::CommandTable table() {
    test::CommandTable t;
    t.unknown = [](const test::CommandLine&) { return std::string("cannot run"); };
    auto add = [&](std::string name, std::string usage, std::function<bool(const std::string&)> run,
                   std::function<bool()> here = {}) {
      test::Command c{std::move(name), std::move(usage), 0, test::kAnyCount,
                      [run = std::move(run)](const test::CommandLine& l) { return ok(run(l.rest())); }};
      if (here) c.accepts = [here = std::move(here)](const test::CommandLine&) { return here(); };
      t.add(std::move(c));
    };
    for (std::string name : {"click", "hover"})
      add(name, "ID", [this, name](const std::string& arg) {
        auto p = centre(arg);
        if (!p) return false;
        if (name == "hover") pointer(PointerEvent::move, *p);
        else press_at(*p);
        return true;
      });
    add("focus", "ID", [this](const std::string& arg) {
      const FrameNode* n = w_->find(arg);
      if (!n || !n->element->focus) return false;
      w_->focus(*n->element->focus);
      exec_.run_until_idle();
      return true;
    });
    add("dump", "", [this](const std::string&) { return (say(test::TestApp::dump_tree(*w_)), true); });
    add("key", "K", [this](const std::string& arg) {
      w_->on_key(test::key_event(arg));
      exec_.run_until_idle();
      return true;
    });
    add("press", "X,Y", [this](const std::string& arg) {
      auto p = point(arg);
      if (!p) return false;
      press_at(*p);
      return true;
    });
    add("drag", "X,Y X,Y", [this](const std::string& arg) {
      std::istringstream parts(arg);
      std::string a, b;
      parts >> a >> b;
      auto from = point(a), to = point(b);
      if (!from || !to) return false;
      pointer(PointerEvent::move, *from);
      pointer(PointerEvent::down, *from);
      // Through a midpoint, so the drag starts before it arrives.
      pointer(PointerEvent::move, {(from->x + to->x) / 2, (from->y + to->y) / 2});
      pointer(PointerEvent::move, *to);
      pointer(PointerEvent::up, *to);
      return true;
    });
    add("scroll", "ID DX,DY", [this](const std::string& arg) { return scroll(arg); });
    for (std::string name : {"wait", "advance"})
      add(name, "MS", [this, name](const std::string& arg) {
        int ms = std::atoi(arg.c_str());
        if (ms < 0 || arg.empty()) return false;
        // A real clock cannot be moved on: advancing is waiting there.
        if (name == "wait" || !dynamic_cast<ManualClock*>(&exec_.clock())) exec_.run_for(Millis(ms));
        else exec_.advance(Millis(ms));
        return true;
      });
    add("shot", "FILE.png", [this](const std::string& arg) { return shot(arg); });
    add("type", "TEXT", [this](const std::string& arg) {
      // One key a character, as a keyboard types it.
      for (size_t i = 0; i < arg.size();) {
        size_t n = ui::utf8_char_len(static_cast<unsigned char>(arg[i]));
        KeyEvent k;
        k.text = arg.substr(i, n);
        k.key = k.text == " " ? "space" : k.text;
        w_->on_key(k);
        i += n;
      }
      exec_.run_until_idle();
      return true;
    });
    add("text", "ID", [this](const std::string& arg) {
      const auto* e = input_ ? input_->input(arg) : nullptr;
      if (!e) return false;
      say(R"({"text":)" + json_quote(arg) + R"(,"value":)" + json_quote(e->read(app_).text()) + "}");
      return true;
    });
    add(
        "clipboard", "",
        [this](const std::string&) {
          input_->print_clipboard();
          exec_.run_until_idle();
          return true;
        },
        [this] { return input_.has_value(); });
    add("selected", "ID", [this](const std::string& arg) {
      if (!w_->find(arg)) return false;
      say("{\"selected\":" + json_quote(arg) + ",\"text\":" + json_quote(kit::markdown_selected_text(*w_, arg)) + "}");
      return true;
    });
    add("resize", "W H", [this](const std::string& arg) {
      std::istringstream parts(arg);
      float width = 0, height = 0;
      if (!resize || !(parts >> width >> height) || width < 1 || height < 1) return false;
      resize(Size{width, height});
      exec_.run_until_idle();
      return true;
    });
    add("read", "ID", [this](const std::string& arg) {
      // Frames a frame's time apart until the Markdown view has its whole
      // text, as the window draws them while the rest is read.
      const bool manual = dynamic_cast<ManualClock*>(&exec_.clock()) != nullptr;
      for (int i = 0; i < 12000 && kit::markdown_reading(*w_, arg); i++) {
        if (manual) std::this_thread::sleep_for(Millis(5)), exec_.advance(Millis(16));
        else exec_.run_for(Millis(16));
      }
      return !kit::markdown_reading(*w_, arg);
    });
    add("layouts", "", [this](const std::string&) {
      say("{\"markdown_blocks_laid_out\":" + std::to_string(w_->layout_cache().take_fresh()) + "}");
      return true;
    });
    for (std::string name : {"scroll_to", "grow", "append", "built"})
      add(
          name, name == "scroll_to" ? "LIST I top|center|nearest" : name == "grow" ? "LIST I LINES" : name == "append" ? "LIST N" : "LIST",
          [this, name](const std::string& arg) { return list_command(name, arg); }, [this] { return list_.has_value(); });
    add("layout", "ID", [this](const std::string& arg) {
      auto l = chart_ ? chart_->layout(*w_, arg) : markdown_ ? markdown_->layout(*w_, arg) : std::nullopt;
      return l && (say(*l), true);
    });
    add("help", "", [this](const std::string&) { return say(test::help_json(commands_.help())), true; });
    return t;
  }

  bool list_command(const std::string& cmd, const std::string& arg) {
    std::istringstream parts(arg);
    std::string list, how;
    long long i = 0, n = 0;
    parts >> list;
    bool ok = false;
    if (cmd == "built") {
      auto b = list_->built(list);
      return b && (say(*b), true);
    }
    if (cmd == "scroll_to" && parts >> i >> how && i >= 0) {
      std::optional<ScrollStrategy> s = how == "top" ? ScrollStrategy::top : how == "center" ? ScrollStrategy::center
                                        : how == "nearest" ? std::optional(ScrollStrategy::nearest) : std::nullopt;
      ok = s && list_->scroll_to(list, size_t(i), *s);
    } else if (cmd == "grow" && parts >> i >> n && i >= 0) {
      ok = list_->grow(list, size_t(i), int(n));
    } else if (cmd == "append" && parts >> n && n >= 0) {
      ok = list_->append(list, size_t(n));
    }
    if (!ok) return false;
    w_->refresh();
    exec_.run_until_idle();
    return true;
  }

  bool scroll(const std::string& arg) {
    std::istringstream parts(arg);
    std::string id, d;
    parts >> id >> d;
    auto delta = point(d);
    auto p = centre(id);
    if (!delta || !p) return false;
    w_->on_scroll({*p, {}, *delta, true});
    exec_.run_until_idle();
    // The element itself or the scroll container inside it (a scroll area
    // keeps its own in a viewport).
    const FrameNode* n = w_->find(id);
    if (!n) return false;
    const auto& nodes = w_->nodes();
    const FrameNode* sc = n;
    for (size_t i = size_t(n - nodes.data()); i < n->end; i++)
      if (nodes[i].element->style.overflow_y == Overflow::scroll) {
        sc = &nodes[i];
        break;
      }
    ElementState* s = w_->state(sc->path);
    float max = std::max(0.0f, sc->element->content_size.h - sc->element->bounds.h);
    char buf[64];
    std::snprintf(buf, sizeof buf, ",\"offset\":%.9g,\"max\":%.9g}", double(s ? s->scroll.y : 0), double(max));
    say("{\"scroll\":" + json_quote(id) + buf);
    return true;
  }

  bool shot(const std::string& file) {
    if (auto r = test::TestApp::shot(*w_, file); !r)
      return (std::fprintf(stderr, "kit-gallery: %s\n", r.error().message().c_str()), false);
    say("{\"shot\":" + json_quote(file) + "}");
    return true;
  }

  App& app_;
  Executor& exec_;
  test::CommandTable commands_ = table();
  std::optional<kit::gallery::Controls> controls_;
  std::optional<kit::gallery::Chart> chart_;
  std::optional<kit::gallery::MarkdownPage> markdown_;
  std::optional<kit::gallery::InputPage> input_;
  std::optional<kit::gallery::ListPage> list_;
  AppWindow* w_ = nullptr;

 public:
  // Sizes the window anew, where the window system lets the program do so.
  std::function<void(Size)> resize;

 private:
  std::optional<std::string> tip_;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "kit-gallery: %s\n", why.c_str());
  return 2;
}

int run_headless(const std::string& page, const std::optional<std::string>& text) {
  int status = 0;
  test::TestApp t;
  Gallery g(t.app, t.exec);
  g.file_text = text;
  g.resize = [&t](Size s) { t.platform.resize(0, s); };
  if (auto r = g.start(page, [&](auto render) -> kelm::Result<AppWindow*> { return &t.open(std::move(render), page_size); }); !r)
    return fail(r.error().message());
  std::string line;
  while (std::getline(std::cin, line))
    if (!g.run(line)) {
      std::fprintf(stderr, "kit-gallery: cannot run: %s\n", line.c_str());
      status = 1;
    }
  return status;
}

int run_window(const std::string& page, const std::optional<std::string>& text) {
  auto platform = Platform::x11();
  if (!platform) return fail(platform.error().message());
  Executor exec(platform->get());
  App app(**platform);
  install_timers(app, exec);
  if (auto r = app.load_builtin_fonts(); !r) return fail(r.error().message());
  Gallery g(app, exec);
  g.file_text = text;
  AppWindow* window = nullptr;
  auto open = [&](std::function<Element(AppWindow&)> render) -> kelm::Result<AppWindow*> {
    auto w = app.open_window({"kit-gallery", "io.varlith.kit-gallery", {0, 0, page_size.w, page_size.h}, {}}, std::move(render));
    if (!w) return w;
    window = *w;
    return w;
  };
  if (auto r = g.start(page, open); !r) return fail(r.error().message());
  bool done = false, input_ended = false;
  int status = 0;
  auto closed = app.observe_window_closed([&](App&) {
    g.forget_window();
    done = true;
  });
  // Standard input is read beside the loop, each line handed to it; its end
  // ends the program.
  Poster poster = exec.poster();
  std::thread([poster, &g, &done, &input_ended, &status] {
    std::string line;
    while (std::getline(std::cin, line))
      poster.post([&g, &status, line] {
        if (!g.run(line)) {
          std::fprintf(stderr, "kit-gallery: cannot run: %s\n", line.c_str());
          status = 1;
        }
      });
    poster.post([&done, &input_ended] { done = input_ended = true; });
  }).detach();
  exec.run([&] {
    g.report();
    return !done;
  });
  std::fflush(stdout);
  // A closed window leaves the reader waiting on standard input: leave
  // without unwinding what it may still post to.
  if (!input_ended) _exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page;
  std::optional<std::string> file;
  bool window = false, bad = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--window") window = true;
    else if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (page.empty() && !a.starts_with("-")) page = a;
    else bad = true;
  }
  if (page.empty() || bad) {
    std::fprintf(stderr, "usage: kit-gallery [--window] controls|markdown|chart|input|list [--file F] < commands\n");
    return 2;
  }
  std::optional<std::string> text;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return fail("cannot read " + *file);
    text = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return window ? run_window(page, text) : run_headless(page, text);
}
