// desk-online: the online globals (Sync, Skills, LocalGuard) on the test
// kit's headless app and manual clock. Each command on standard input is
// answered by one JSON line, after the log lines it caused
// ("log: info|warn TARGET: MESSAGE"):
//   advance MS | settle | sync start [force] | set KEY VALUE
//   skills refresh [force] | skills run install|uninstall [card] | skills dismiss
//   guard on|off answer JSON | error TEXT | gone
//   dump sync|settings|skills|guard | help
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/online/texts.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/state/writer.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

using namespace varlith;
namespace kc = varlith::core;
namespace st = varlith::core::state;

namespace {

// Gives s as a JSON string with its quotes, so the callers below splice the result in as a
// finished value; write_string appends to o.
std::string str(std::string_view s) {
  std::string o;
  kc::json::write_string(o, s);
  return o;
}
// An empty optional becomes the bare word null, without quotes, so a reader can tell it from a
// string that says null.
template <class T>
std::string opt_str(const std::optional<T>& v) {
  return v ? str(*v) : "null";
}

// Names the alternative held by the check, already quoted for JSON. What is neither a PluginStatus
// nor a PluginUnsupported is reported as Failed.
std::string status_name(const std::optional<kc::PluginCheck>& c) {
  if (!c) return "null";
  if (std::holds_alternative<st::PluginStatus>(*c)) return "\"Status\"";
  return std::holds_alternative<kc::PluginUnsupported>(*c) ? "\"Unsupported\"" : "\"Failed\"";
}
std::string status_text(const std::optional<kc::PluginCheck>& c) {
  if (!c) return "null";
  // A PluginStatus has its own text function; the other alternatives get theirs from
  // plugin_check_text.
  if (auto* s = std::get_if<st::PluginStatus>(&*c)) return str(kc::plugin_status_text(*s));
  return str(kc::plugin_check_text(*c));
}

// Looks with try_global, so dumping does not create a global that is not there yet; it answers
// null instead. An unknown name gives an empty string, which the dump command turns into an error.
std::string dump(ui::App& app, const std::string& what, ui::Executor& exec) {
  if (what == "sync") {
    auto* s = app.try_global<Sync>();
    if (!s) return "null";
    std::string last = "null";
    // Reported as an age on the manual clock rather than as a time point, so it grows by exactly
    // what advance adds: an exchange at 0 followed by advance 300 shows 300.
    if (s->last_exchange)
      last = std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(exec.clock().now() - *s->last_exchange).count());
    return "{\"subject\":" + opt_str(s->subject) + ",\"synced\":" +
           (s->synced ? kc::account_settings_body(*s->synced) : std::string("null")) + ",\"since_exchange_ms\":" + last +
           ",\"generation\":" + std::to_string(s->generation) + ",\"in_flight\":" + (s->in_flight ? "true" : "false") +
           ",\"pending\":" + (s->pending ? "true" : "false") + "}";
  }
  // Uses the same reduction of the settings as the sync does, so this text can be compared with
  // the synced field of dump sync.
  if (what == "settings") {
    const Settings& s = settings(app);
    return "{\"terminal\":" + kc::account_settings_body(st::terminal_settings_for_sync(s)) +
           ",\"skillsCardDismissed\":" + (s.skillsCardDismissed ? "true" : "false") + "}";
  }
  if (what == "skills") {
    auto* k = app.try_global<Skills>();
    if (!k) return "null";
    std::string outcome = "null";
    if (k->outcome)
      outcome = "{\"message\":" + str(k->outcome->message) + ",\"succeeded\":" + (k->outcome->succeeded ? "true" : "false") + "}";
    return "{\"program\":" + (k->program ? str(k->program->program.path) : std::string("null")) +
           ",\"status\":" + status_name(k->status) + ",\"status_text\":" + status_text(k->status) +
           ",\"outcome\":" + outcome + ",\"checking\":" + (k->checking ? "true" : "false") + ",\"action\":" +
           (k->action ? str(kc::skills_action_label(*k->action)) : std::string("null")) +
           ",\"from_card\":" + (k->from_card ? "true" : "false") +
           ",\"card_dismissed\":" + (settings(app).skillsCardDismissed ? "true" : "false") + "}";
  }
  if (what == "guard") {
    auto* g = app.try_global<LocalGuard>();
    if (!g) return "null";
    // The leading std::string is needed: the conditional yields a plain char pointer, and two of
    // those cannot be added. Of the report just its on flag is shown.
    return std::string("{\"report\":") + (g->report ? (g->report->on ? "{\"on\":true}" : "{\"on\":false}") : "null") +
           ",\"message\":" + opt_str(g->message) + ",\"busy\":" + (g->busy ? "true" : "false") + "}";
  }
  return "";
}

// Changes one setting through update_settings, so that the observer set up by init_account_sync
// hears of it. The flag is written inside the callback and read after the call.
bool set_key(ui::App& app, const std::string& key, const std::string& value) {
  bool ok = true;
  update_settings(app, [&](Settings& s) {
    try {
      // A cursor word other than beam or underline gives Block, and a flag is on for the exact
      // text true alone. stof and stoull read a leading number, so 14px counts as 14.
      if (key == "fontSize") s.fontSize = std::stof(value);
      else if (key == "lineHeight") s.lineHeight = std::stof(value);
      else if (key == "fontFamily") s.fontFamily = value;
      else if (key == "theme") s.theme = value;
      else if (key == "scrollback") s.scrollback = std::stoull(value);
      else if (key == "cursor") s.cursor = value == "beam" ? st::Cursor::Beam : value == "underline" ? st::Cursor::Underline : st::Cursor::Block;
      else if (key == "cursorBlink") s.cursorBlink = value == "true";
      else if (key == "copyOnSelect") s.copyOnSelect = value == "true";
      else if (key == "optionAsMeta") s.optionAsMeta = value == "true";
      else ok = false;
    } catch (...) {
      // Conversion errors end here and do not reach table.failed, so a value that is no number
      // gives the same false as an unknown key.
      ok = false;
    }
  });
  return ok;
}

}  // namespace

int main() {
  // Installed before the settings are loaded, so log lines from start-up are printed too. They
  // share standard output with the answers, which keeps the two in order. The target is printed
  // with its length because a string_view need not end in a zero.
  set_log_tap([](Level l, std::string_view target, std::string_view message) {
    std::printf("log: %s %.*s: %s\n", l == Level::Warn ? "warn" : l == Level::Error ? "error" : "info",
                int(target.size()), target.data(), escape_log_text(message).c_str());
  });
  ui::test::TestApp t;
  // The settings must be in place before init_account_sync, which observes them, and the executor
  // before the first command, since run_job and now_of look it up. No pull happens here; that
  // waits for a sync command.
  t.app.set_global(st::load_settings());
  t.app.set_global(UiExecutor{&t.exec});
  init_account_sync(t.app);
  using ui::test::CommandLine;
  using ui::test::kAnyCount;
  // Each command's answer, or nothing when it has none of its own.
  std::string answer;
  // Words are counted with the command as word 0, while arg(0) is the first word after it. In "set
  // fontFamily Fira Code" the key is arg(0) and rest(l, 2) gives "Fira Code", inner space kept.
  auto rest = [](const CommandLine& l, std::size_t word) { return std::string(kc::trim(l.from_word(word))); };
  // The loop gets the count of jobs not yet applied, which reaches zero after the callbacks have
  // run and not merely when the requests have ended.
  ui::test::DriverLoop loop(t.exec, [] { return std::size_t(online_jobs_running()); }, std::chrono::seconds(30));
  ui::test::CommandTable table;
  table.unknown = [](const CommandLine&) { return std::string("unknown command"); };
  // A number that is not one is the caller's mistake, answered as one.
  table.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
  // The string a handler returns is its error text, empty for success. stoll throws on a word such
  // as x, and table.failed makes the answer from that.
  table.add("advance", "MS", 0, kAnyCount, [&](const CommandLine& l) {
    t.exec.advance(std::chrono::milliseconds(std::stoll(l.arg(0))));
    return std::string();
  });
  table.add("settle", "", 0, kAnyCount, [&](const CommandLine&) {
    loop.settle();
    return std::string();
  });
  table.add("sync", "start [force]", 0, kAnyCount, [&](const CommandLine& l) {
    start_account_sync(t.app, l.arg(1) == "force");
    return std::string();
  });
  table.add("set", "KEY VALUE", 0, kAnyCount, [&](const CommandLine& l) {
    return set_key(t.app, l.arg(0), rest(l, 2)) ? std::string() : std::string("no such key");
  });
  // Another first word does nothing and is answered ok; an action word other than uninstall means
  // install.
  table.add("skills", "refresh [force] | run install|uninstall [card] | dismiss", 0, kAnyCount, [&](const CommandLine& l) {
    if (l.arg(0) == "refresh") refresh_skills_status(t.app, l.arg(1) == "force");
    else if (l.arg(0) == "run")
      run_skills_action(t.app, l.arg(1) == "uninstall" ? kc::SkillsAction::Uninstall : kc::SkillsAction::Install,
                        l.arg(2) == "card");
    else if (l.arg(0) == "dismiss") dismiss_skills(t.app);
    return std::string();
  });
  // Sends no request: it builds the outcome that the job of set_usage_guard would hand over and
  // applies it directly.
  table.add("guard", "on|off answer JSON | on|off error TEXT | on|off gone", 0, kAnyCount, [&](const CommandLine& l) {
    if (!t.app.try_global<LocalGuard>()) t.app.set_global(LocalGuard{});
    LocalGuard& g = *t.app.try_global<LocalGuard>();
    // The same state set_usage_guard leaves while its request runs, so a later dump shows what
    // applying the result changed.
    g.busy = true;
    g.message.reset();
    // Starts as none, which is what gone leaves in place: the job that vanished without a result.
    GuardOutcome r;
    if (l.arg(1) == "answer") {
      auto guard = kc::answers::parse_guard(rest(l, 3));
      if (guard) r = *guard;
      else r = std::string("error decoding response body: " + guard.error().text());
    } else if (l.arg(1) == "error") {
      r = rest(l, 3);
    }
    apply_usage_guard_result(t.app, std::move(r), l.arg(0) == "on");
    return std::string();
  });
  table.add("dump", "sync|settings|skills|guard", 0, kAnyCount, [&](const CommandLine& l) {
    // The text is kept for the closing callback of serve to print; the handler itself returns just
    // success or the error.
    answer = dump(t.app, l.arg(0), t.exec);
    return answer.empty() ? std::string("nothing to dump") : std::string();
  });
  table.add("help", "", 0, 0, [&](const CommandLine&) {
    answer = ui::test::help_json(table.help());
    return std::string();
  });
  // One line answers each command: its own, an error, or ok.
  loop.serve(
      std::cin,
      [&](const CommandLine& line) {
        // Without this the text of an earlier dump would be printed again as the answer to the
        // next command.
        answer.clear();
        return table.run(line);
      },
      [&](const CommandLine&, const std::string& err) {
        // An error wins over a text the handler may have left, so a command never gets two
        // answers.
        if (!err.empty()) answer = "{\"error\":" + str(err) + "}";
        else if (answer.empty()) answer = "{\"ok\":true}";
        // Work already due runs before the answer is printed, so its log lines come first. The
        // flush lets a reader on a pipe see the answer at once.
        t.exec.run_until_idle();
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      });
  return 0;
}
