// desk-diff: one worker diff view in a 1000×800 window of the headless
// platform with a manual clock, driven by commands on standard input, each
// answered by its lines and then {"done":"<command>"} (after {"error":TEXT}
// when it failed). Jobs run on the real kelm-net against this machine's
// agent, or the one given by --base and --token.
//
//   desk-diff [--base URL --token T] [--machine NAME] PANE
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/diff/diff_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/net.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace std::chrono_literals;
namespace kc = varlith::core;

namespace {

// One object per line, flushed at once, because a program that reads this through a pipe waits for
// the answer before its next command.
void say(const ordered_json& j) { std::cout << j.dump() << "\n" << std::flush; }

// One overload for each state, so a new alternative in AskState does not compile until it is given
// its JSON here. Done is reported as "asked".
ordered_json ask_json(const diff::AskState& s) {
  struct Visit {
    ordered_json operator()(const diff::ask::Idle&) const { return {{"state", "idle"}}; }
    ordered_json operator()(const diff::ask::Starting&) const { return {{"state", "starting"}}; }
    ordered_json operator()(const diff::ask::Typing& t) const {
      return {{"state", "typing"}, {"to_reader", t.to_reader}, {"pane", t.asked.pane}};
    }
    ordered_json operator()(const diff::ask::Done& d) const {
      return {{"state", "asked"}, {"to_reader", d.to_reader}, {"pane", d.asked.pane}};
    }
    ordered_json operator()(const diff::ask::Failed& f) const { return {{"state", "failed"}, {"text", f.text}}; }
  };
  return std::visit(Visit{}, s);
}

// Each key is present in every answer, with null where the view has no value, so a script can read
// a key without testing for it first. Before the first read lands, for example, "loaded" is false
// and "name" is null.
ordered_json state_json(const diff::DiffView& v) {
  // Both arms are wrapped in ordered_json because the conditional needs one common type.
  auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  return {{"pane", v.pane},
          {"loaded", v.changes.has_value()},
          {"name", v.changes ? ordered_json(v.changes->name) : ordered_json(nullptr)},
          {"load_error", opt(v.load_error)},
          {"worktrees", v.worktrees},
          {"reader_pane", v.reader_pane},
          {"agent_kind", v.agent_kind},
          {"notice", v.notice ? ordered_json(v.notice->text) : ordered_json(nullptr)},
          {"notice_kind", v.notice ? ordered_json(v.notice->kind == diff::NoticeKind::success ? "success" : "failure")
                                   : ordered_json(nullptr)},
          {"ask", ask_json(v.ask)},
          {"merging", v.merging},
          {"label", diff::changes_tab_label(v)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> base, token;
  std::string machine = "This machine";
  // Options come in pairs ahead of PANE. With `--machine box %2` the first pass takes two words
  // and leaves `%2`, which ends the loop. Asking for two words means args[1] exists, and a
  // repeated option keeps its last value.
  while (args.size() >= 2 && (args[0] == "--base" || args[0] == "--token" || args[0] == "--machine")) {
    if (args[0] == "--machine") machine = args[1];
    else (args[0] == "--base" ? base : token) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // An address and its token go together: `--base` without `--token` prints the usage and returns
  // 2, as does a missing or extra PANE.
  if (args.size() != 1 || base.has_value() != token.has_value()) {
    std::fprintf(stderr, "usage: desk-diff [--base URL --token T] [--machine NAME] PANE\n");
    return 2;
  }
  open_log(kc::varlith_home() / "desktop");
  kc::Connector connector = kc::local_connector();
  if (base) {
    auto url = kc::parse_url(*base);
    if (!url) {
      std::fprintf(stderr, "desk-diff: not an address: %s\n", base->c_str());
      return 2;
    }
    // The target is fixed, so the flag that asks for a fresh one is ignored and each call gives
    // the same address and token.
    connector = kc::make_connector([t = kc::ApiTarget{*url, kc::TokenAuth{*token}}](bool) -> kc::Task<kc::Result<kc::ApiTarget>> {
      co_return t;
    });
  }

  ui::test::TestApp t;
  kit::init(t.app);
  // Empty at first because the two need each other: the window draws the view, and the view's
  // merge question needs the window. Until it is set the window draws a bare root.
  std::optional<diff::DiffViewEntity> view;
  ui::AppWindow* window = &t.open(
      [&](ui::AppWindow& w) {
        ui::Element root = ui::div().size(ui::pct(100), ui::pct(100)).flex_col();
        if (view) root.child(diff::render_diff_view(*view, w));
        return root;
      },
      {1000, 800});
  window->on_focus(true);
  // The window reads the manual clock, so its time moves with the test's clock and not with the
  // wall clock.
  window->now = [&t] { return t.clock.now(); };
  // A merge question is both printed as a line and opened as a prompt in the window, so a script
  // sees it and can answer through the window. It is printed first, since the strings are moved
  // into the prompt.
  view = diff::new_diff_view(machine, connector, args[0], t.app, t.exec, [&](std::string message, std::string detail) {
    say({{"prompt", message}, {"detail", detail}});
    return ui::prompt(*window, t.exec, ui::PromptLevel::warning, std::move(message), std::move(detail),
                      {"Merge", "Cancel"});
  });
  // The raw subscription hands over an untyped pointer; the cast holds because the typeid beside
  // it names the same type. `events` keeps the subscription for the rest of main.
  auto events = t.app.subscribe_raw(view->id(), typeid(diff::OpenReaderWindow), [](const void* e, ui::App&) {
    auto& r = *static_cast<const diff::OpenReaderWindow*>(e);
    say({{"event", "OpenReaderWindow"}, {"session", r.session}, {"pane", r.pane}, {"window", r.window}});
  });

  // The loop is given the number of view jobs in flight, because an idle UI executor does not show
  // that a request is still out.
  ui::test::DriverLoop loop(t.exec, [] { return workspace::api::view_jobs_in_flight(); }, 30s);
  auto settle = [&] { loop.settle(); };
  // Lets the reads that the new view started land before the first command is served.
  settle();

  // A handler returns an empty string on success and otherwise the text for the error line.
  ui::test::CommandTable table;
  // Covers arguments that throw while being parsed, such as `advance x`, where std::stoll finds no
  // number.
  table.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
  using ui::test::CommandLine;
  using ui::test::kAnyCount;
  table.add("advance", "MS", 1, 1, [&](const CommandLine& l) {
    loop.advance(std::chrono::milliseconds(std::stoll(l.arg(0))));
    return std::string();
  });
  table.add("settle", "", 0, 0, [&](const CommandLine&) {
    settle();
    return std::string();
  });
  // With "nowait" the jobs the click started are not waited for.
  table.add("click", "ID [nowait]", 1, 2, [&](const CommandLine& l) -> std::string {
    if (!t.click(l.arg(0))) return "no element " + l.arg(0);
    // This makes the states between a click and its answer visible, such as "starting" or
    // "merging".
    if (l.arg(1) == "nowait") t.run_until_idle();
    else settle();
    return {};
  });
  // Takes any number of words, so the text may hold spaces. Pending work runs first, so the
  // keystrokes meet the current state of the window.
  table.add("type", "TEXT", 0, kAnyCount, [&](const CommandLine& l) {
    t.run_until_idle();
    t.type(l.after_word(0));
    t.run_until_idle();
    return std::string();
  });
  // Unlike "type" this waits for jobs as well, since a key press can start one.
  table.add("key", "KEYSTROKE", 1, 1, [&](const CommandLine& l) {
    t.run_until_idle();
    t.key(l.arg(0));
    settle();
    return std::string();
  });
  // Focus is given by a click on the element, so whatever else that click does happens too.
  table.add("focus", "ID", 1, 1, [&](const CommandLine& l) -> std::string {
    if (!t.click(l.arg(0))) return "no element " + l.arg(0);
    t.run_until_idle();
    return {};
  });
  // Runs pending UI work but does not wait for jobs, so it can show a view that is still loading;
  // "dump" and "state" do the same.
  table.add("texts", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    say({{"texts", ui::test::DriverLoop::drawn_texts(*window)}});
    return std::string();
  });
  table.add("dump", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    std::cout << ui::test::TestApp::dump_tree(*window) << "\n" << std::flush;
    return std::string();
  });
  table.add("state", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    say({{"state", state_json(view->read(t.app))}});
    return std::string();
  });
  table.add("quit", "", 0, 0, [&](const CommandLine&) {
    loop.quit();
    return std::string();
  });
  table.add("help", "", 0, 0, [&](const CommandLine&) {
    std::cout << ui::test::help_json(table.help()) << "\n" << std::flush;
    return std::string();
  });
  // The handlers refer to main's locals, which stay alive because the commands are served from
  // here.
  loop.serve(std::cin, table);
  return 0;
}
