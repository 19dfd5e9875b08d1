// ui-probe DEMO: one of a few fixed demos of the framework on the headless
// platform, driven by commands on standard input, answering in JSON lines.
//   focus ID | key K | click ID | stop ID | start | close | wait MS |
//   advance MS | dump | shot FILE.png | help
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/probe_actions.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace ui;
using test::json_quote;

// Flushed for each line, so a program reading through a pipe gets the answer before it sends its
// next command.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The jobs demo's state: the sum of the results its jobs have delivered.
struct JobsView {
  int applied = 0;
};

// Holds one demo and the commands that drive it: start builds the window, then run takes lines one
// at a time. The handlers keep a pointer to this object, so it must stay where it was built.
class Probe {
 public:
  explicit Probe(std::string demo) : demo_(std::move(demo)) {}

  kelm::Result<void> start() {
    if (demo_ == "flex") {
      window_ = &t_.open([](AppWindow&) { return flex(); }, {900, 600});
    } else if (demo_ == "keys") {
      if (auto r = bind_keys(); !r) return r;
      // The focus handles exist before the window opens, because keys() attaches them to elements
      // whenever it renders.
      term_ = t_.app.focus_handle();
      note_ = t_.app.focus_handle();
      filter_ = t_.app.focus_handle();
      window_ = &t_.open([this](AppWindow&) { return keys(); }, {900, 600});
    } else if (demo_ == "mouse") {
      window_ = &t_.open([this](AppWindow&) { return mouse(); }, {900, 600});
    } else if (demo_ == "jobs") {
      view_ = t_.app.create<JobsView>();
      // A weak handle, so the render function does not keep the view alive; once close has dropped
      // the view, the count shows as 0.
      window_ = &t_.open([w = view_->downgrade(), this](AppWindow&) {
        auto v = w.upgrade();
        return div().id("v").size(pct(100), pct(100)).child(text("applied " + std::to_string(v ? v->read(t_.app).applied : 0)));
      }, {400, 300});
    } else {
      return kelm::fail("unknown demo " + demo_ + " (flex, keys, mouse, jobs)");
    }
    return {};
  }

  // False when the command is unknown or its element is missing.
  bool run(const test::CommandLine& line) { return commands_.run(line).empty(); }

 private:
  // Turns a yes or no into the table's convention, where an empty answer means success.
  static std::string ok(bool done) { return done ? std::string() : std::string("cannot run"); }
  // The milliseconds of wait and advance; none when not a count.
  static std::optional<int> millis(const std::string& arg) {
    int ms = std::atoi(arg.c_str());
    // Empty text is tested on its own because atoi reads it as 0, which would pass as a count.
    if (ms < 0 || arg.empty()) return std::nullopt;
    return ms;
  }

  test::CommandTable table() {
    test::CommandTable t;
    t.unknown = [](const test::CommandLine&) { return std::string("cannot run"); };
    // Each command accepts any number of words and gets the rest of the line as one string, so
    // "shot my file.png" names a single file with a blank in it.
    auto add = [&](std::string name, std::string usage, std::function<bool(const std::string&)> run) {
      t.add(std::move(name), std::move(usage), 0, test::kAnyCount,
            [run = std::move(run)](const test::CommandLine& l) { return ok(run(l.rest())); });
    };
    add("dump", "", [this](const std::string&) { return window_ ? (say(test::TestApp::dump_tree(*window_)), true) : false; });
    // The window is tested first because a null one would mean the first window opened to TestApp,
    // even after close.
    add("focus", "ID", [this](const std::string& arg) { return window_ && t_.focus(arg, window_); });
    add("key", "KEYSTROKE", [this](const std::string& arg) {
      if (!window_) return false;
      t_.key(arg, window_);
      return true;
    });
    add("click", "ID", [this](const std::string& arg) { return window_ && t_.click(arg, window_); });
    add("stop", "ID", [this](const std::string& arg) {
      // The mouse listeners look in this set when an event arrives, so a stop counts from the next
      // click on. An id that matches no element is accepted as well.
      stopped_.insert(arg);
      if (window_) window_->refresh();
      t_.run_until_idle();
      return true;
    });
    add("start", "", [this](const std::string&) {
      if (!view_) return false;
      // The command answers at once and the result comes later: the first function sleeps and
      // returns 1, and the second adds it to the view when the executor runs. Two starts thus end
      // at applied 2. The handle is weak, so a job on its way does not hold the view.
      spawn_job<JobsView, int>(pool_, t_.exec, t_.app, view_->downgrade(), [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 1;
      }, [](JobsView& v, Context<JobsView>& cx, int n) {
        v.applied += n;
        say("{\"applied\":\"v\"}");
        // Tells observers that the view changed, so the window can draw the new count.
        cx.notify();
      });
      return true;
    });
    add("close", "", [this](const std::string&) {
      if (!window_) return false;
      t_.app.close_window(window_);
      window_ = nullptr;
      // Drops the strong handle too, so start is refused from here on, as are the commands that
      // need a window.
      view_.reset();
      t_.run_until_idle();
      return true;
    });
    add("wait", "MS", [this](const std::string& arg) {
      auto ms = millis(arg);
      // wait lets the executor run for the given time, while advance below moves its manual clock.
      if (ms) t_.exec.run_for(Millis(*ms));
      return ms.has_value();
    });
    add("advance", "MS", [this](const std::string& arg) {
      auto ms = millis(arg);
      if (ms) t_.exec.advance(Millis(*ms));
      return ms.has_value();
    });
    add("shot", "FILE.png", [this](const std::string& arg) { return window_ && shot(arg); });
    // Asks the member and not the local t, which is gone once this function returns; by then
    // commands_ holds the whole table.
    add("help", "", [this](const std::string&) { return say(test::help_json(commands_.help())), true; });
    return t;
  }

  // In the 900 wide window the columns' bases come to 180, 270 and 450, the full width, so the two
  // gaps of 6 leave 12 pixels too many for the row to absorb. The badge is placed absolutely and
  // takes no part in the column.
  static Element flex() {
    return div().id("root").flex_col().size(pct(100), pct(100)).bg(Color::hex(0x101010))
        .child(div().id("row").flex_row().h(px(100)).gap(6)
                   .child(div().id("c1").basis(pct(20)).bg(Color::hex(0xaa0000)))
                   .child(div().id("c2").basis(pct(30)).bg(Color::hex(0x00aa00)))
                   .child(div().id("c3").basis(pct(50)).bg(Color::hex(0x0000aa))))
        .child(text("a long title that must end with an ellipsis").id("title").w(px(120)).ellipsis())
        .child(div().id("badge").absolute().top(px(8)).right(px(8)).size(px(24), px(24)).bg(Color::hex(0xffffff)));
  }

  // The same keystrokes are bound in different contexts, and the narrower escape comes in a second
  // add, so a run shows which binding wins where.
  kelm::Result<void> bind_keys() {
    std::vector<KeyBindingSpec> one;
    one.push_back({"ctrl-shift-n", demo::NewSession::boxed(), ""});
    one.push_back({"ctrl-shift-n", demo::NewNote::boxed(), "Vault"});
    one.push_back({"escape", demo::InputCancel::boxed(), "Input"});
    if (auto r = t_.app.keymap().add(std::move(one)); !r) return r;
    std::vector<KeyBindingSpec> two;
    two.push_back({"escape", demo::Dismiss::boxed(), "Vault > Input"});
    return t_.app.keymap().add(std::move(two));
  }

  // The action type is named at each use, since there is no argument to deduce it from.
  template <class A>
  static std::function<void(const A&, EventContext&)> report() {
    return [](const A& a, EventContext& cx) {
      say("{\"action\":" + json_quote(a.name()) + ",\"handled_by\":" + json_quote(cx.target) + "}");
    };
  }

  // Keeps no text of its own: what is typed is reported and then forgotten.
  static Element input(const std::string& id, FocusHandle h) {
    return div().id(id).key_context("Input").track_focus(h).h(px(28)).bg(Color::hex(0x303030))
        .on_input([](const std::string& text, EventContext& cx) {
          say("{\"input\":" + json_quote(text) + ",\"target\":" + json_quote(cx.target) + "}");
        })
        .on_action<demo::InputCancel>(report<demo::InputCancel>());
  }

  Element keys() {
    auto key_down = [](const KeyEvent& e, EventContext& cx) {
      say("{\"key_down\":" + json_quote(keystroke_of(e).text()) + ",\"target\":" + json_quote(cx.target) + "}");
      // Keeps the key event from going on to the elements around the terminal.
      cx.stop_propagation();
    };
    // The contexts nest as the elements do: note-title sits in Workspace, Vault and Input, filter
    // in Workspace and Input only, so escape can mean Dismiss in the first and InputCancel in the
    // second.
    return div().id("root").key_context("Workspace").flex_col().gap(8).size(pct(100), pct(100))
        .on_action<demo::NewSession>(report<demo::NewSession>())
        .child(div().id("term").key_context("Terminal").track_focus(term_).h(px(200)).on_key_down(key_down))
        .child(div().id("vault").key_context("Vault").flex_col().p(px(8))
                   .on_action<demo::NewNote>(report<demo::NewNote>())
                   .on_action<demo::Dismiss>(report<demo::Dismiss>())
                   .child(input("note-title", note_)))
        .child(input("filter", filter_));
  }

  Element mouse() {
    auto node = [this](const std::string& id) {
      auto listen = [this, id](Phase phase) {
        // The id and phase are copied because the listener outlives the call that made it.
        return [this, id, phase](const MouseEvent&, EventContext& cx) {
          say(std::string("{\"phase\":\"") + (phase == Phase::capture ? "capture" : "bubble") +
              "\",\"element\":" + json_quote(id) + "}");
          // Stops only while bubbling. With card stopped, a click on button prints capture for
          // root, card and button, then bubble for button and card, but not for root.
          if (phase == Phase::bubble && stopped_.count(id)) cx.stop_propagation();
        };
      };
      return div().id(id).on_mouse(PointerEvent::down, Phase::capture, listen(Phase::capture))
          .on_mouse(PointerEvent::down, Phase::bubble, listen(Phase::bubble));
    };
    return node("root").size(pct(100), pct(100)).items(Align::center).justify(Justify::center)
        .child(node("card").p(px(40)).bg(Color::hex(0x303030))
                   .child(node("button").size(px(120), px(40)).bg(Color::hex(0x2a6fdb))));
  }

  // The caller checks that a window is open, since it is dereferenced here. Errors go to standard
  // error, which keeps standard output to JSON lines.
  bool shot(const std::string& file) {
    if (auto r = test::TestApp::shot(*window_, file); !r)
      return (std::fprintf(stderr, "ui-probe: %s\n", r.error().message().c_str()), false);
    say("{\"shot\":" + json_quote(file) + "}");
    return true;
  }

  std::string demo_;
  // Built before the members below it, which works because the handlers only store the pointer now
  // and use those members when a command runs.
  test::CommandTable commands_ = table();
  ThreadPool pool_{2};
  test::TestApp t_;
  // Null before start and again after close.
  AppWindow* window_ = nullptr;
  std::optional<Entity<JobsView>> view_;
  FocusHandle term_, note_, filter_;
  std::set<std::string> stopped_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui-probe flex|keys|mouse|jobs < commands\n");
    return 2;
  }
  int status = 0;
  {
    Probe probe(argv[1]);
    if (auto r = probe.start(); !r) {
      std::fprintf(stderr, "ui-probe: %s\n", r.error().message().c_str());
      return 2;
    }
    test::for_each_command(std::cin, [&](const test::CommandLine& line) {
      // A failed command does not end the run: it sets the exit status to 1 and the remaining
      // lines are still read. Status 2 is kept for a wrong call or a demo that did not start.
      if (!probe.run(line)) {
        std::fprintf(stderr, "ui-probe: cannot run: %s\n", line.text().c_str());
        status = 1;
      }
      return true;
    });
  }
  return status;
}
