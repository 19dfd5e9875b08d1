// kit-gallery PAGE: a page of the component library on the headless
// platform (offscreen shots on the software renderer), 800×600, dark,
// driven by commands on standard input and answering in JSON lines:
//   click ID | hover ID | focus ID | key K | press X,Y | drag X,Y X,Y |
//   scroll ID DX,DY | layout ID | advance MS | wait MS | dump | shot FILE.png
#include <cstdio>
#include <iostream>
#include <sstream>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/ui/render/renderer.hpp"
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

class Gallery {
 public:
  kelm::Result<void> start(const std::string& page) {
    if (page == "controls") {
      controls_.emplace(t_.app, t_.exec, say);
      w_ = &t_.open([this](AppWindow& w) { return controls_->render(w); }, {800, 600});
    } else if (page == "chart") {
      chart_.emplace(t_.app);
      w_ = &t_.open([this](AppWindow& w) { return chart_->render(w); }, {800, 600});
    } else {
      return kelm::fail("unknown page " + page + " (controls, chart)");
    }
    return {};
  }

  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    bool ok = step(cmd, arg);
    report();
    return ok;
  }

 private:
  bool step(const std::string& cmd, const std::string& arg) {
    if (cmd.empty()) return true;
    if (cmd == "click") return t_.click(arg, w_);
    if (cmd == "hover") return t_.hover(arg, w_);
    if (cmd == "focus") return t_.focus(arg, w_);
    if (cmd == "dump") return (say(test::TestApp::dump_tree(*w_)), true);
    if (cmd == "key") return (t_.key(arg, w_), true);
    if (cmd == "press") {
      auto p = point(arg);
      if (!p) return false;
      t_.move_to(*p, w_);
      t_.press(*p, w_);
      t_.release(*p, w_);
      return true;
    }
    if (cmd == "drag") {
      std::istringstream parts(arg);
      std::string a, b;
      parts >> a >> b;
      auto from = point(a), to = point(b);
      if (!from || !to) return false;
      t_.move_to(*from, w_);
      t_.press(*from, w_);
      t_.move_to({(from->x + to->x) / 2, (from->y + to->y) / 2}, w_);
      t_.move_to(*to, w_);
      t_.release(*to, w_);
      return true;
    }
    if (cmd == "scroll") {
      std::istringstream parts(arg);
      std::string id, d;
      parts >> id >> d;
      auto delta = point(d);
      const FrameNode* n = delta ? w_->find(id) : nullptr;
      if (!n || !t_.scroll(id, *delta, w_)) return false;
      n = w_->find(id);
      ElementState* s = w_->state(n->path);
      float max = std::max(0.0f, n->element->content_size.h - n->element->bounds.h);
      char buf[64];
      std::snprintf(buf, sizeof buf, ",\"offset\":%g,\"max\":%g}", double(s ? s->scroll.y : 0), double(max));
      say("{\"scroll\":" + json_quote(id) + buf);
      return true;
    }
    if (cmd == "wait" || cmd == "advance") {
      int ms = std::atoi(arg.c_str());
      if (ms < 0 || arg.empty()) return false;
      if (cmd == "wait") t_.exec.run_for(Millis(ms));
      else t_.exec.advance(Millis(ms));
      return true;
    }
    if (cmd == "shot") return shot(arg);
    if (cmd == "layout") {
      auto l = chart_ ? chart_->layout(*w_, arg) : std::nullopt;
      return l && (say(*l), true);
    }
    return false;
  }

  // What changed beside the command's own events: the tooltip and the
  // prompt's answer.
  void report() {
    if (controls_) controls_->poll();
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

  bool shot(const std::string& file) {
    Size sz = w_->size();
    auto gpu = Renderer::create({.width = int(sz.w), .height = int(sz.h)});
    if (!gpu) return (std::fprintf(stderr, "kit-gallery: %s\n", gpu.error().message().c_str()), false);
    Scene scene;
    auto r = (*gpu)->draw(scene, [&](Scene& s) { w_->draw(s, (*gpu)->mono_atlas(), (*gpu)->color_atlas()); });
    if (!r) return (std::fprintf(stderr, "kit-gallery: %s\n", r.error().message().c_str()), false);
    auto img = (*gpu)->read_back();
    if (!img) return (std::fprintf(stderr, "kit-gallery: %s\n", img.error().message().c_str()), false);
    if (auto wr = write_png(file, *img); !wr) return (std::fprintf(stderr, "kit-gallery: %s\n", wr.error().message().c_str()), false);
    say("{\"shot\":" + json_quote(file) + "}");
    return true;
  }

  test::TestApp t_;
  std::optional<kit::gallery::Controls> controls_;
  std::optional<kit::gallery::Chart> chart_;
  AppWindow* w_ = nullptr;
  std::optional<std::string> tip_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kit-gallery controls|chart < commands\n");
    return 2;
  }
  int status = 0;
  {
    Gallery g;
    if (auto r = g.start(argv[1]); !r) {
      std::fprintf(stderr, "kit-gallery: %s\n", r.error().message().c_str());
      return 2;
    }
    std::string line;
    while (std::getline(std::cin, line))
      if (!g.run(line)) {
        std::fprintf(stderr, "kit-gallery: cannot run: %s\n", line.c_str());
        status = 1;
      }
  }
  return status;
}
