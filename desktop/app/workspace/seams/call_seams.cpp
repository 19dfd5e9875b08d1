// The clock, the loop, the actions and the workspace's own functions as desk-workspace calls them.
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/core/json/reader.hpp"
#include "desktop/ui/test/driver.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;

namespace {

// Runs one workspace function on the first window's workspace and returns an error text, empty
// when it went through. Each branch tests the name together with its arguments, so a known name
// with the wrong arguments falls through to the last branch and is reported as unknown.
std::string call(ui::App& app, const std::vector<std::string>& a) {
  auto windows = app.windows();
  if (windows.empty()) return "no window";
  auto e = workspace_of(app, windows[0]);
  if (!e) return "no workspace";
  // An argument that was not given reads as empty text, which lets the conditions below test
  // arg(1) without checking the size first.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  // Text that does not start as a number, or is too large, throws in stoull and gives nothing
  // here, so the branch that needs it is not taken.
  auto number = [&](size_t i) -> std::optional<std::uint64_t> {
    try {
      return std::stoull(arg(i));
    } catch (...) {
      return std::nullopt;
    }
  };
  std::string err;
  // arg returns a new string; binding it to a const reference keeps it alive to the end of the
  // function.
  const std::string& op = arg(0);
  e->update(app, [&](Workspace& ws, Cx& cx) {
    if (op == "focus_session" && arg(1) == "local" && a.size() == 3) {
      focus_session(ws, LocalTarget{}, arg(2), cx);
    } else if (op == "open_session_in_tabs" && a.size() >= 4 && a.size() <= 6) {
      // MACHINE ("local" or "slug:name") SESSION WINDOW [PANE] [beside]
      std::optional<SavedTarget> machine;
      // The slug ends at the first colon and must not be empty: "web:Build box" gives the slug
      // "web" and the name "Build box", while "web" and ":box" leave the machine unset and end in
      // the usage text.
      if (arg(1) == "local") machine = LocalTarget{};
      else if (auto colon = arg(1).find(':'); colon != std::string::npos && colon > 0)
        machine = RemoteTarget{arg(1).substr(0, colon), arg(1).substr(colon + 1)};
      // PANE and "beside" are both optional, so the fifth word may be either. In "local main 2
      // beside" it is the flag and the pane stays empty; in "local main 2 %4 beside" it is the
      // pane.
      bool beside = a.back() == "beside";
      std::string pane = a.size() >= 5 && arg(4) != "beside" ? arg(4) : "";
      std::optional<std::int64_t> window;
      try {
        window = std::stoll(arg(3));
      } catch (...) {
      }
      if (!machine || !window) err = "usage: open_session_in_tabs MACHINE SESSION WINDOW [PANE] [beside]";
      else open_session_in_tabs(ws, *machine, arg(2), *window, pane, cx, beside);
    } else if (op == "send_mux_command" && (a.size() == 2 || a.size() == 3)) {
      // Stays unset when no JSON was given, which is not the same as a JSON null passed as the
      // argument.
      std::optional<varlith::core::json::Value> v;
      if (a.size() == 3) {
        varlith::core::json::Reader r(arg(2));
        varlith::core::json::Value value;
        if (!varlith::core::json::read_value(r, value)) {
          err = "the argument is not JSON";
          // Leaves only the update's lambda; the error set above is still returned at the end, and
          // nothing is sent.
          return;
        }
        v = std::move(value);
      }
      send_mux_command(ws, arg(1), std::move(v), cx);
    } else if (op == "put_notes_in_draft" && a.size() == 5 && arg(1) == "local") {
      // local SESSION WINDOW NOTES, as a changes view hands them over.
      std::optional<std::int64_t> window;
      try {
        window = std::stoll(arg(3));
      } catch (...) {
      }
      if (!window) err = "usage: put_notes_in_draft local SESSION WINDOW NOTES";
      else put_notes_in_draft(ws, LocalTarget{}, arg(2), *window, "", arg(4), cx);
    } else if (op == "split_view" && (arg(1) == "right" || arg(1) == "down")) {
      split_view(ws, arg(1) == "down", std::nullopt, cx);
    } else if (op == "close_view" && number(1)) {
      close_view(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else if (op == "close_tab_at" && number(1)) {
      close_tab_at(ws, *number(1), cx);
    } else if (op == "activate_tab_at" && number(1)) {
      activate_tab_at(ws, *number(1), cx);
    } else if (op == "new_shell" && a.size() == 1) {
      new_shell(ws, cx);
    } else if (op == "split_local_shell" && (arg(1) == "right" || arg(1) == "down")) {
      split_local_shell(ws, arg(1) == "down", cx);
    } else if (op == "dispatch_shell_action" && a.size() == 2) {
      if (!dispatch_shell_action(ws, arg(1), cx)) err = "not for a local shell";
    } else if (op == "confirm_close_local_pane" && number(1)) {
      confirm_close_local_pane(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else if (op == "retry" && number(1)) {
      bool found = false;
      // Looks through the terminal tabs of the whole group, not just the active one. An entry
      // without a view object is passed over and counts as not found.
      for (auto& tab : ws.group.tabs)
        if (auto* t = tab.term())
          for (auto& v : t->views)
            if (v.id == *number(1) && v.view) {
              v.view->retry();
              found = true;
            }
      if (!found) err = "no such view";
    } else if (op == "close_view_pane" && number(1) && a.size() == 3) {
      on_view_pane_close(ws, static_cast<std::uint32_t>(*number(1)), arg(2), cx);
    } else if (op == "close_window" && number(1) && a.size() == 4) {
      close_window_tab(ws, static_cast<std::uint32_t>(*number(1)), arg(2), arg(3), cx);
    } else if (op == "close_local_pane" && number(1)) {
      close_local_pane(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else {
      err = "unknown call " + op;
    }
  });
  return err;
}

// The action by its name, with its JSON (the rest of the line) when given,
// raised in the window as a key binding raises it.
std::string run_action(ui::App& app, ui::Executor& exec, const std::string& name, std::string json) {
  // Returns an error text, or empty text once the action was taken and its work has settled.
  auto windows = app.windows();
  if (windows.empty()) return "no window";
  // Actions without arguments are built from a JSON null, as empty text would not parse.
  if (json.empty()) json = "null";
  ui::ActionBox a;
  // These two are boxed directly from a JSON string; every other name is built through the action
  // registry.
  if (name == ::workspace::RevealMachine::action_name || name == ::workspace::OpenVaultAt::action_name) {
    // Parsing with exceptions off gives a discarded value for malformed text. That is not a string
    // either, so one check covers both cases.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_string()) return "the argument is not a JSON string";
    if (name == ::workspace::RevealMachine::action_name) a = ui::box_action<::workspace::RevealMachine>(j.get<std::string>());
    else a = ui::box_action<::workspace::OpenVaultAt>(j.get<std::string>());
  } else {
    auto registry = ui::ActionRegistry::from_static();
    if (!registry) return registry.error().message();
    auto built = registry->build(name, json);
    if (!built) return built.error().message();
    a = std::move(*built);
  }
  // False means no handler in the window took the action. The settling below is then skipped.
  if (!windows[0]->dispatch_action(*a)) return "nothing took " + name;
  settle(exec);
  return {};
}

// The first argument as milliseconds, zero when it is left out.
std::chrono::milliseconds ms(const CommandLine& l) {
  return std::chrono::milliseconds(l.arg_count() >= 1 ? std::stoll(l.arg(0)) : 0);
}

}  // namespace

// The clock, the loop and the workspace's own functions.
void add_timing_seams(Seams& s) {
  // A JSON argument keeps its spaces: everything after the action word.
  s.add("call", "FUNCTION ARGS…", 0, kAnyCount, [&s](const CommandLine& l) {
    // The arguments come split at spaces, which would break up JSON such as {"name": "a b"}. Here
    // the third one is replaced by the rest of the line, counted with "call" as word 0, so call()
    // again sees three arguments.
    std::vector<std::string> a = l.args();
    if (a.size() >= 3 && a[0] == "send_mux_command") {
      a = {a[0], a[1], l.from_word(3)};
    }
    // The handlers added by the other seams are asked first, in the order they were added. Nothing
    // means the call is not theirs; any text, even an empty one, is the answer and ends the
    // search. Only then are the built-in names tried.
    for (auto& seam : s.calls)
      if (auto done = seam(a, l)) return *done;
    return call(s.app, a);
  });
  // Moves the executor's clock and then settles what became due. The wait command below lets a
  // DriverLoop spend the time instead, and does not settle afterwards.
  s.add("advance", "MS", 0, kAnyCount, [&s](const CommandLine& l) {
    s.exec.advance(ms(l));
    settle(s.exec);
    return std::string();
  });
  s.add("settle", "", 0, kAnyCount, [&s](const CommandLine&) {
    settle(s.exec);
    return std::string();
  });
  s.add("wait", "MS", 0, kAnyCount, [&s](const CommandLine& l) {
    ui::test::DriverLoop(s.exec).wait(ms(l));
    return std::string();
  });
  s.add("action", "NAME [JSON]", 1, kAnyCount,
      [&s](const CommandLine& l) { return run_action(s.app, s.exec, l.arg(0), l.from_word(2)); });
}

}  // namespace varlith::workspace::seams
