/*
 * Runs one settings operation for the command line and returns its exit code. run_settings_op
 * finds the operation in a table and calls its function; those that need an app build one on a
 * headless platform. Results go to standard output through say, while log records and error
 * messages go to standard error, so the two streams can be read apart. awake and view read further
 * commands from standard input and keep state between them: the AwakeHold in one, the app, window
 * and page of PageProbe in the other.
 */
#include "desktop/app/views/settings/desk_settings_ops.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/awake.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/settings/shortcuts.hpp"
#include "desktop/app/views/settings/theme_import.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/app/shell/features.hpp"

namespace varlith {

namespace st = varlith::core::state;
using ui::test::json_quote;

namespace {

// Flushes after each line, since standard output into a pipe is buffered in blocks and a program
// driving awake or view would otherwise wait for its answer.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The records as desktop.log would hold them, on standard error.
void log_to_stderr() {
  set_log_tap([](Level level, std::string_view, std::string_view message) {
    std::fputs(log_line_text(level, message).c_str(), stderr);
    std::fflush(stderr);
  });
  route_core_log();
}

// Hands back exit code 1, so a caller can report and leave with one return.
int fail(const std::string& why) {
  std::fprintf(stderr, "desk-app: %s\n", why.c_str());
  return 1;
}

std::string theme_json_text(const CustomTheme& t) {
  std::string out;
  varlith::core::json::write_value(out, st::theme_to_json(t));
  return out;
}

// Two kinds of failure read differently: an unreadable file is reported by fail, a file that is no
// theme under its own name with the whole chain of causes.
int import_file(const std::string& file) {
  auto bytes = varlith::core::read_file(file);
  if (!bytes) return fail("cannot read " + file);
  auto t = import_theme(*bytes, file);
  if (!t) {
    // Only the last part of the path is shown, made valid UTF-8 because a file name may hold any
    // bytes.
    std::string name = varlith::core::utf8_lossy(std::filesystem::path(file).filename().string());
    std::fprintf(stderr, "%s: %s\n", name.c_str(), t.error().chain().c_str());
    return 1;
  }
  say(theme_json_text(*t));
  return 0;
}

int change(const std::vector<std::string>& args) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  // The saved settings are loaded first, so the change is applied on top of them and not on
  // defaults.
  app.set_global(st::load_settings());
  std::optional<std::string> value;
  // args[0] is the operation and args[1] the change's name. A missing value stays nullopt, which
  // run_named_change can tell from an empty string.
  if (args.size() > 2) value = args[2];
  auto r = run_named_change(app, args[1], value);
  if (!r) return fail(r.error().text);
  return 0;
}

std::optional<st::Rgb> colour_arg(const std::string& text) { return st::parse_hex_color(text); }

// Samples the dot COUNT times, MS apart. A count of 3 with 100 ms prints three lines with two
// sleeps between them, about 200 ms in all.
int pulse(const std::vector<std::string>& args) {
  auto c = colour_arg(args[1]);
  if (!c) return fail("not a colour: " + args[1]);
  bool pulses = args[2] == "true";
  // atoi gives 0 for text that is no number, so such a count prints nothing and the exit code is
  // still 0.
  int count = std::atoi(args[3].c_str()), ms = std::atoi(args[4].c_str());
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  app.set_global(st::load_settings());
  apply_settings(app);
  // Opacity starts at 1, so a lower alpha in the output comes from pulse_dot.
  Hsla colour = rgb_to_hsl(rgb_of(c->r, c->g, c->b), 1);
  for (int i = 0; i < count; i++) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // A new element is built for each sample and its style read directly; nothing is painted.
    ui::Element dot = pulse_dot(ui::div().size(ui::px(8), ui::px(8)), colour, pulses, app);
    float alpha = dot.style.background ? dot.style.background->a : 0;
    say(fmt::format("{{\"alpha\":{},\"ring\":{}}}", alpha, dot.style.shadows.empty() ? "false" : "true"));
  }
  return 0;
}

int awake() {
  ui::HeadlessPlatform platform;
  ui::Executor exec(&platform);
  ui::App app(platform);
  // exec is the loop that tick runs below. Its poster is made a global so code that holds only the
  // app can post work to it.
  app.set_global(UiPoster{exec.poster()});
  app.set_global(st::load_settings());
  std::optional<varlith::core::ApiTarget> target;
  // Without an agent record target stays empty, and tick passes it on that way.
  if (auto rec = varlith::core::load_agent_record()) target = varlith::core::loopback_target(*rec);
  auto hold = std::make_shared<AwakeHold>();
  // Copes with a null hold, as after drop: it then prints wanted false and pid null.
  auto show = [&] {
    std::string pid = hold && hold->pid() ? std::to_string(*hold->pid()) : "null";
    say(fmt::format("{{\"wanted\":{},\"pid\":{}}}", hold && hold->wanted() ? "true" : "false", pid));
  };
  using ui::test::CommandLine;
  ui::test::CommandTable commands;
  commands.unknown = [](const CommandLine& l) { return "cannot run: " + l.text(); };
  // Wraps a void function as a table command. The empty string it returns means success, which is
  // what the loop below tests before calling show.
  auto add = [&](std::string name, std::string usage, std::function<void(const CommandLine&)> run,
                 std::function<bool(const CommandLine&)> accepts = {}) {
    commands.add({std::move(name), std::move(usage), 0, ui::test::kAnyCount,
                  [run = std::move(run)](const CommandLine& l) {
                    run(l);
                    return std::string();
                  },
                  std::move(accepts)});
  };
  add("tick", "", [&](const CommandLine&) {
    // A tick after drop starts over with a new hold.
    if (!hold) hold = std::make_shared<AwakeHold>();
    bool done = false;
    keep_awake_tick(hold, false, target, app, [&] { done = true; });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs the loop until the tick calls back or 60 seconds have passed, so an agent that does not
    // answer cannot block the remaining commands for good.
    exec.run([&] { return !done && std::chrono::steady_clock::now() < until; });
  });
  // The accepts check refuses any first word but keepAwake. Any value other than "true" turns the
  // setting off.
  add(
      "set", "keepAwake true|false", [&](const CommandLine& l) { set_keep_awake(app, l.arg(1) == "true"); },
      [](const CommandLine& l) { return l.arg(0) == "keepAwake"; });
  add("disable", "FEATURE", [&](const CommandLine& l) {
    // Adds to the features already disabled, so several disable commands build on each other.
    auto list = disabled_features();
    list.push_back(l.arg(0));
    set_disabled_features(list);
  });
  add("drop", "", [&](const CommandLine&) { hold.reset(); });
  // A command that fails gets a line on standard error and no JSON line. Reading goes on to the
  // end of input.
  ui::test::for_each_command(std::cin, [&](const CommandLine& line) {
    if (auto err = commands.run(line); !err.empty()) std::fprintf(stderr, "desk-app: %s\n", err.c_str());
    else show();
    return true;
  });
  return 0;
}

// The page in a test window, driven by ui-probe's commands.
class PageProbe {
 public:
  // The poster, start_app and apply_settings come before the window opens, so its first frame is
  // already drawn with the settings in force.
  PageProbe(std::string page, ui::Size size) : page_(std::move(page)) {
    t_.app.set_global(UiPoster{t_.exec.poster()});
    start_app(t_.app);
    apply_settings(t_.app);
    if (page_ == "settings") {
      window_ = &t_.open([this](ui::AppWindow& w) {
        // The view needs its window, so it is made in the first frame. Later frames reuse it,
        // which keeps what was typed or focused.
        if (!view_) view_ = new_settings_view(w, w.app());
        return render_settings_view(*view_, w);
      }, size);
    } else {
      window_ = &t_.open([this](ui::AppWindow& w) { return render_shortcuts_page(shortcuts_, w); }, size);
    }
    // Draws the first frame, so that view_ is set before a command asks for it.
    t_.run_until_idle();
  }

  // False when the command is unknown or its element is missing.
  bool run(const ui::test::CommandLine& line) { return commands_.run(line).empty(); }

 private:
  static std::string ok(bool done) { return done ? std::string() : std::string("cannot run"); }

  // ui-probe's commands, and the settings page's file import.
  ui::test::CommandTable table() {
    ui::test::CommandTable t;
    t.unknown = [](const ui::test::CommandLine&) { return std::string("cannot run"); };
    auto add = [&](std::string name, std::string usage, std::function<bool(const std::string&)> run,
                   std::function<bool(const ui::test::CommandLine&)> accepts = {}) {
      // Passes the rest of the line as one string, so text typed with spaces stays whole.
      t.add({std::move(name), std::move(usage), 0, ui::test::kAnyCount,
             [run = std::move(run)](const ui::test::CommandLine& l) { return ok(run(l.rest())); }, std::move(accepts)});
    };
    add("dump", "", [this](const std::string&) { return say(ui::test::TestApp::dump_tree(*window_)), true; });
    add("focus", "ID", [this](const std::string& arg) { return t_.focus(arg, window_); });
    add("key", "K", [this](const std::string& arg) { return t_.key(arg, window_), true; });
    // Runs until idle after typing, so a dump that follows shows the new text.
    add("type", "TEXT", [this](const std::string& arg) { return t_.type(arg, window_), t_.run_until_idle(), true; });
    add("click", "ID", [this](const std::string& arg) { return t_.click(arg, window_); });
    for (std::string name : {"wait", "advance"})
      add(name, "MS", [this, name](const std::string& arg) {
        int ms = std::atoi(arg.c_str());
        // Refuses an empty or negative time; text that is no number counts as 0 and is accepted.
        if (ms < 0 || arg.empty()) return false;
        if (name == "wait") t_.exec.run_for(ui::Millis(ms));
        else t_.exec.advance(ui::Millis(ms));
        return true;
      });
    // The JSON line appears only once the picture has been written. On failure the reason goes to
    // standard error, ahead of the general line from view.
    add("shot", "FILE.png", [this](const std::string& arg) {
      if (auto r = ui::test::TestApp::shot(*window_, arg); !r)
        return std::fprintf(stderr, "desk-app: %s\n", r.error().message().c_str()), false;
      say("{\"shot\":" + json_quote(arg) + "}");
      return true;
    });
    add(
        "import", "FILE...",
        [this](const std::string& arg) {
          // The file dialog answers with the paths given.
          std::vector<std::string> words = ui::test::CommandLine(arg).words();
          t_.platform.chooser = [words](bool, const std::string&) -> ui::PickResult {
            return std::optional<std::vector<std::string>>(words);
          };
          if (!view_) return false;
          pick_theme_files(view_->downgrade(), *window_);
          // Lets the import finish within this command, so the next one sees its result.
          t_.run_until_idle();
          return true;
        },
        [this](const ui::test::CommandLine&) { return page_ == "settings"; });
    // Added without the helper because it needs separate words: the first is the element, the
    // others are paths. The minimum of one argument is what allows words[0] to be read.
    t.add({"drop", "ID FILE...", 1, ui::test::kAnyCount, [this](const ui::test::CommandLine& l) {
             auto words = l.args();
             std::string id = words[0];
             words.erase(words.begin());
             return ok(t_.drop_paths(id, words, window_));
           }});
    // Reads commands_ when it runs and not the local table, so the list includes help itself.
    add("help", "", [this](const std::string&) { return say(ui::test::help_json(commands_.help())), true; });
    return t;
  }

  std::string page_;
  // Filled before t_, window_ and view_ are constructed. That works because table only stores
  // lambdas holding this, and they touch those members when a command runs. For the same reason a
  // PageProbe must stay at one address.
  ui::test::CommandTable commands_ = table();
  ui::test::TestApp t_;
  ui::AppWindow* window_ = nullptr;
  // Declared after t_, so the view is let go before the app it belongs to is destroyed.
  std::optional<ui::Entity<SettingsView>> view_;
  ShortcutsView shortcuts_;
};

int view(const std::vector<std::string>& args) {
  ui::Size size{900, 700};
  // Starts at 2, past the operation and the page name. "--size 1200x800" gives w 1200 and h 800;
  // when the option is repeated the last one counts.
  for (size_t i = 2; i + 1 < args.size(); i++)
    if (args[i] == "--size") {
      float w = 0, h = 0;
      if (std::sscanf(args[i + 1].c_str(), "%fx%f", &w, &h) != 2 || w <= 0 || h <= 0) return fail("--size WxH");
      size = {w, h};
    }
  if (args[1] != "settings" && args[1] != "shortcuts") return fail("view settings|shortcuts");
  int status = 0;
  {
    PageProbe probe(args[1], size);
    ui::test::for_each_command(std::cin, [&](const ui::test::CommandLine& line) {
      if (!probe.run(line)) {
        std::fprintf(stderr, "desk-app: cannot run: %s\n", line.text().c_str());
        // Remembers the failure but keeps reading, so a script runs to its end and the exit code
        // still tells that a command failed.
        status = 1;
      }
      return true;
    });
  }
  return status;
}

}  // namespace

std::optional<int> run_settings_op(const std::string& op, const std::vector<std::string>& args) {
  // Comes first, so that records logged during an operation reach standard error.
  log_to_stderr();
  ui::test::BasicCommandTable<std::optional<int>> ops;
  // The argument bounds in this table are what the functions rely on when they read args[1] to
  // args[4] without checking the size.
  ops.add("import_theme", "FILE", 1, 1, [&](const ui::test::CommandLine&) { return import_file(args[1]); });
  ops.add("change", "NAME [VALUE]", 1, 2, [&](const ui::test::CommandLine&) { return change(args); });
  ops.add("pulse", "COLOUR PULSES COUNT MS", 4, 4, [&](const ui::test::CommandLine&) { return pulse(args); });
  ops.add("awake", "< commands", 0, 0, [](const ui::test::CommandLine&) { return awake(); });
  ops.add("view", "settings|shortcuts [--size WxH] < commands", 1, ui::test::kAnyCount,
          [&](const ui::test::CommandLine&) { return view(args); });
  (void)op;
  // args still begins with the operation's name, so the table picks the entry from it and op is
  // not needed.
  return ops.run(ui::test::CommandLine(args));
}

}  // namespace varlith
