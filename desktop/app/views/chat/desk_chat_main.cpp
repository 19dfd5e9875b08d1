// desk-chat: one chat view in a 900×700 window of the headless platform
// with a manual clock, driven by commands on standard input, each answered
// by its lines and then {"done":"<command>"} (after {"error":TEXT} when it
// failed). Jobs run on the real kelm-net against this machine's agent, or
// the one given by --base and --token.
//
//   desk-chat [--base URL --token T] agent PANE [--stream|--no-stream] [--no-type]
//   desk-chat [--base URL --token T] subagent PANE ID
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/home.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace std::chrono_literals;
namespace kc = varlith::core;
namespace cc = varlith::core::chat;

namespace {

// Flushes after each line, so that a program driving this one through a pipe gets an answer at
// once and not when a buffer fills.
void say(const ordered_json& j) {
  std::cout << j.dump() << "\n" << std::flush;
}

// The core's parser takes text, so the value is written out and parsed again. Whatever goes wrong
// becomes nullopt; the parser's own message is dropped, and a caller that needs one has to supply
// it.
template <class T>
std::optional<T> decode(const nlohmann::json& j) {
  auto r = kc::json::parse<T>(j.dump());
  if (!r) return std::nullopt;
  return std::move(*r);
}


// Printed to standard error with exit code 2, which keeps standard output for JSON lines.
std::string usage() {
  return "usage: desk-chat [--base URL --token T] agent PANE [--stream|--no-stream] [--no-type] | subagent PANE ID";
}

// Builds the send state from its name. A missing or unknown name gives Sending, and NotSent
// without a reason gets an empty one. A "state" that is not a string throws, which the command
// table's failure handler turns into an error line.
chat::SendState state_of(const nlohmann::json& p) {
  std::string s = p.value("state", "Sending");
  if (s == "Sent") {
    chat::send_state::Sent sent;
    if (p.contains("message_id") && p["message_id"].is_string()) sent.message_id = p["message_id"].get<std::string>();
    return sent;
  }
  if (s == "NotConfirmed") return chat::send_state::NotConfirmed{};
  if (s == "Queued") return chat::send_state::Queued{};
  if (s == "NotSent") return chat::send_state::NotSent{p.value("reason", "")};
  return chat::send_state::Sending{};
}

// The pure functions, by name, with their arguments as one JSON object.
std::optional<ordered_json> call(const std::string& op, const nlohmann::json& a, std::string& err) {
  auto messages = [&]() -> std::vector<cc::Message> {
    if (!a.contains("messages")) return {};
    auto m = decode<std::vector<cc::Message>>(a["messages"]);
    if (!m) err = "messages do not decode";
    return m ? std::move(*m) : std::vector<cc::Message>{};
  };
  if (op == "clip_lines") {
    auto c = chat::clip_lines(a.value("text", ""), a.value("n", 1u));
    return ordered_json{{"text", c.text}, {"total", c.total}};
  }
  if (op == "format_duration_ms") return chat::format_duration_ms(a.value("ms", std::int64_t(0)));
  if (op == "chat_error_text") {
    // A status takes precedence over a text. With a cause, the error is built anew from its text
    // around that cause: {"text":"a","cause":"b"} gives the error "a" caused by "b".
    kc::Error e = a.contains("status") ? kc::status_error(a["status"].get<std::uint16_t>()) : kc::Error{a.value("text", ""), {}, {}};
    if (a.contains("cause")) e = kc::error_with_cause(e.text, kc::Error{a["cause"].get<std::string>(), {}, {}});
    return chat::chat_error_text(e);
  }
  if (op == "refusal_text") return chat::refusal_text(a.value("word", ""));
  if (op == "tool_glyph") return std::string(chat::tool_glyph(a.value("name", "")));
  if (op == "reconcile_pending_sends") {
    std::vector<chat::PendingSend> pending;
    for (auto& p : a.value("pending", nlohmann::json::array())) {
      chat::PendingSend s{p.value("id", std::uint64_t(0)), p.value("text", ""), std::nullopt, state_of(p)};
      // A null or missing "after" leaves the field empty, which is distinct from an empty string.
      if (p.contains("after") && p["after"].is_string()) s.after = p["after"].get<std::string>();
      pending.push_back(std::move(s));
    }
    ordered_json ids = ordered_json::array();
    for (auto& p : chat::reconcile_pending_sends(std::move(pending), messages())) ids.push_back(p.id);
    return ids;
  }
  if (op == "rows") {
    // Kept in a named variable because the rows refer to messages by index: r.message is looked up
    // in this same vector below, so it must neither be reordered nor go away while the rows are
    // read.
    auto ms = messages();
    std::unordered_set<std::string> call_ids;
    chat::collect_tool_call_ids(ms, call_ids);
    ordered_json rows = ordered_json::array();
    for (auto& r : chat::build_rows(ms, call_ids)) {
      ordered_json row = {{"kind", chat::row_kind_name(r.kind)}};
      if (r.kind == chat::RowKind::ToolRun) {
        row["calls"] = r.calls.size();
        // "earlier" appears only when some calls are hidden, while "shown" is always the rest:
        // with 8 calls of which 3 are hidden, calls is 8, earlier names 3 and shown is 5.
        std::size_t hidden = chat::hidden_calls(r.calls.size(), false);
        if (hidden) row["earlier"] = fmt::format("▸ {} earlier tool calls", hidden);
        row["shown"] = r.calls.size() - hidden;
      } else if (r.kind == chat::RowKind::Notice) row["text"] = r.notice;
      else row["message"] = ms[r.message].id;
      rows.push_back(row);
    }
    return rows;
  }
  if (op == "apply_chat_update") {
    // Replays the events in their given order on a fresh state, so the result depends on nothing
    // but the arguments. An event that does not decode is skipped and the later ones still apply;
    // one without data is decoded from the text null.
    kc::ChatState s;
    for (auto& ev : a.value("events", nlohmann::json::array())) {
      auto decoded = kc::decode_chat_event(ev.value("event", ""), ev.contains("data") ? ev["data"].dump() : "null");
      if (decoded) kc::apply_chat_event(s, std::move(*decoded));
    }
    ordered_json ids = ordered_json::array();
    for (auto& m : s.messages) ids.push_back(m.id);
    return ordered_json{{"messages", ids}, {"loaded", s.took_snapshot}, {"unavailable", s.unavailable},
                        {"has_more", s.hasMore}, {"before", s.before ? ordered_json(*s.before) : ordered_json(nullptr)}};
  }
  // An empty result together with err is how a failure reaches the "call" command, which answers
  // with err as its error text.
  err = "unknown function " + op;
  return std::nullopt;
}

// Every key is present in every answer: an optional without a value is written as null, so a
// reader can tell "none" from an empty string. The app is needed because the typed text lives in
// the input's own entity and not in the view.
ordered_json state_json(const chat::ChatView& v, ui::App& app) {
  ordered_json ids = ordered_json::array();
  for (auto& m : v.conversation.messages) ids.push_back(m.id);
  ordered_json pending = ordered_json::array();
  for (auto& p : v.pending_sends) {
    auto* ns = std::get_if<chat::send_state::NotSent>(&p.state);
    pending.push_back({{"id", p.id}, {"text", p.text}, {"state", chat::send_state_name(p.state)},
                       {"reason", ns ? ordered_json(ns->reason) : ordered_json(nullptr)}});
  }
  auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  auto card = chat::card_title(v);
  return {{"loaded", v.loaded},
          {"unavailable", v.conversation.unavailable},
          {"messages", ids},
          {"has_more", v.conversation.hasMore},
          {"before", v.conversation.before ? ordered_json(*v.conversation.before) : ordered_json(nullptr)},
          {"pending", pending},
          {"replace_confirm", v.replace_confirm ? ordered_json{{"text", v.replace_confirm->text}, {"typed", v.replace_confirm->typed}}
                                                : ordered_json(nullptr)},
          {"error", opt(v.error)},
          {"stream_notice", opt(v.stream_notice)},
          {"busy", v.busy},
          {"follow", v.follow},
          {"status", chat::status_word(v).first},
          {"name_line", chat::name_line(v)},
          {"card", opt(card)},
          {"input", v.input.read(app).text()}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> base, token;
  // Takes leading pairs in either order, and a repeated option keeps its last value. The loop ends
  // at the first other word, so these options work only in front of agent or subagent.
  while (args.size() >= 2 && (args[0] == "--base" || args[0] == "--token")) {
    (args[0] == "--base" ? base : token) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // The last test is an exclusive or: an address without a token is refused, and so is a token
  // without an address. A subagent takes exactly its pane and id, while the words after an agent's
  // pane are checked one by one below.
  if (args.size() < 2 || (args[0] != "agent" && args[0] != "subagent") || (args[0] == "subagent" && args.size() != 3) ||
      base.has_value() != token.has_value()) {
    std::fprintf(stderr, "%s\n", usage().c_str());
    return 2;
  }
  // Unset means that no flag was given, which must stay apart from false: --no-stream has to win
  // over a machine that can stream.
  std::optional<bool> streams;
  bool can_type = true, no_type = false;
  if (args[0] == "agent")
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--stream") streams = true;
      else if (args[i] == "--no-stream") streams = false;
      else if (args[i] == "--no-type") no_type = true;
      else {
        std::fprintf(stderr, "%s\n", usage().c_str());
        return 2;
      }
    }
  open_log(kc::varlith_home() / "desktop");

  kc::Connector connector = kc::local_connector();
  if (base) {
    auto url = kc::parse_url(*base);
    if (!url) {
      std::fprintf(stderr, "desk-chat: not an address: %s\n", base->c_str());
      return 2;
    }
    // The connector's bool is ignored, as a fixed address and token give the same target each
    // time. The coroutine reads t out of the closure, so t is captured by value and does not
    // depend on this block's variables.
    connector = kc::make_connector([t = kc::ApiTarget{*url, kc::TokenAuth{*token}}](bool) -> kc::Task<kc::Result<kc::ApiTarget>> {
      co_return t;
    });
  }
  // Without a flag the machine's own levels decide, as the workspace's do.
  if (!streams || args[0] == "agent") {
    // An agent view asks even when a stream flag was given, because whether it may type comes from
    // the same answer. The connector is a parameter and not a capture, so the coroutine's frame
    // holds its own copy across the suspensions.
    auto version = kc::run_blocking([](kc::Connector c) -> kc::Task<kc::Result<kc::version::Version>> {
      auto t = co_await kc::connect_target(c, false);
      if (!t) co_return kc::fail(t.error());
      co_return co_await kc::get_version(std::move(*t));
    }(connector));
    // Two things must hold: the request succeeded, and it brought a version. Otherwise typing is
    // off, and so is streaming unless a flag set it. With chat at 1 the view cannot type; with 2
    // or more it can.
    bool known = version && *version;
    if (!streams) streams = known && (*version)->streamWs != 0;
    can_type = known && (*version)->chat >= 2;
  }
  // Comes after the machine's level is read, since that assignment would otherwise overwrite the
  // flag.
  if (no_type) can_type = false;

  ui::test::TestApp t;
  kit::init(t.app);
  // The window's root reads this by reference in each frame and draws an empty box while it is
  // unset, so the window can open before the view that needs it. Being declared after t, it is
  // released while the app still exists.
  std::optional<chat::ChatViewEntity> view;
  ui::AppWindow* window = nullptr;
  window = &t.open(
      [&](ui::AppWindow& w) {
        ui::Element root = ui::div().size(ui::pct(100), ui::pct(100)).flex_col();
        if (view) root.child(chat::render_chat_view(*view, w));
        return root;
      },
      {900, 700});
  window->on_focus(true);
  window->now = [&t] { return t.clock.now(); };
  if (args[0] == "agent") {
    // Only the id is filled in here, whereas the workspace's item hands over the whole record it
    // holds.
    kc::agents::AgentPane row;
    row.id = args[1];
    view = chat::new_chat_view_for_agent(connector, args[1], can_type, *streams, row, t.app, t.exec, window);
  } else {
    view = chat::new_chat_view(connector, args[1], args[2], *streams, t.app, t.exec);
  }
  chat::focus_input(*view, *window);
  // Set once and never cleared, so "state" still tells of an event whose own line came out during
  // an earlier command.
  bool opened_terminal = false;
  auto events = t.app.subscribe_raw(view->id(), typeid(chat::OpenTerminal), [&](const void*, ui::App&) {
    opened_terminal = true;
    say({{"event", "OpenTerminal"}});
  });

  // Jobs run on the real net, so an idle executor alone does not mean the view is at rest; this
  // count tells the loop how many are still out.
  ui::test::DriverLoop loop(t.exec, [] { return workspace::api::view_jobs_in_flight(); });
  auto settle = [&] { loop.settle(); };
  settle();

  ui::test::CommandTable table;
  // A handler returns an empty string for success and otherwise the text of its error. One that
  // throws, as std::stoll does on a word that is not a number, gets its text here.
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
  table.add("wait", "MS", 1, 1, [&](const CommandLine& l) {
    loop.wait(std::chrono::milliseconds(std::stoll(l.arg(0))));
    return std::string();
  });
  table.add("activate", "on|off", 1, 1, [&](const CommandLine& l) {
    // Any word but "on" makes the window inactive.
    window->on_focus(l.arg(0) == "on");
    t.run_until_idle();
    return std::string();
  });
  table.add("click", "ID", 1, 1, [&](const CommandLine& l) -> std::string {
    if (!t.click(l.arg(0))) return "no element " + l.arg(0);
    settle();
    return {};
  });
  table.add("type", "TEXT", 0, kAnyCount, [&](const CommandLine& l) {
    t.run_until_idle();
    // The text is the rest of the line, so it may contain spaces.
    t.type(l.after_word(0));
    settle();
    return std::string();
  });
  table.add("paste", "TEXT", 0, kAnyCount, [&](const CommandLine& l) {
    t.run_until_idle();
    // Goes through the clipboard and the real key, so the input's own paste handling runs. What
    // the clipboard held before is replaced.
    t.set_clipboard_text(l.after_word(0));
    t.key("ctrl-v");
    settle();
    return std::string();
  });
  // With "nowait" the jobs the key started are not waited for.
  table.add("key", "KEYSTROKE [nowait]", 1, 2, [&](const CommandLine& l) {
    t.run_until_idle();
    t.key(l.arg(0));
    if (l.arg(1) == "nowait") t.run_until_idle();
    else settle();
    return std::string();
  });
  table.add("wheel", "ID DY", 2, 2, [&](const CommandLine& l) -> std::string {
    if (!t.scroll(l.arg(0), {0, std::stof(l.arg(1))})) return "no element " + l.arg(0);
    settle();
    return {};
  });
  table.add("dump", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    std::cout << ui::test::TestApp::dump_tree(*window) << "\n" << std::flush;
    return std::string();
  });
  // Every text the last frame drew, in drawing order (dump names only the
  // elements with ids).
  table.add("texts", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    say({{"texts", ui::test::DriverLoop::drawn_texts(*window)}});
    return std::string();
  });
  table.add("shot", "FILE.png", 1, 1, [&](const CommandLine& l) -> std::string {
    t.run_until_idle();
    if (auto r = ui::test::TestApp::shot(*window, l.arg(0)); !r) return r.error().message();
    return {};
  });
  table.add("state", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    // Read after the loop is idle, so that updates already queued are in it.
    auto j = state_json(view->read(t.app), t.app);
    j["opened_terminal"] = opened_terminal;
    say({{"state", j}});
    return std::string();
  });
  table.add("call", "FUNCTION JSON", 1, kAnyCount, [&](const CommandLine& l) -> std::string {
    // Parsing without exceptions yields a discarded value for malformed text, which is not an
    // object either, so both cases share one error. Without a second word the function runs on its
    // defaults: call format_duration_ms formats 0 ms.
    auto a = nlohmann::json::parse(l.arg_count() >= 2 ? l.after_word(1) : "{}", nullptr, false);
    if (!a.is_object()) return "the arguments are not a JSON object";
    std::string err;
    auto r = call(l.arg(0), a, err);
    if (!r) return err;
    say({{"result", *r}});
    return {};
  });
  table.add("quit", "", 0, 0, [&](const CommandLine&) {
    loop.quit();
    return std::string();
  });
  table.add("help", "", 0, 0, [&](const CommandLine&) {
    std::cout << ui::test::help_json(table.help()) << "\n" << std::flush;
    return std::string();
  });
  // The handlers hold main's locals by reference, so they may run only from here, while those
  // locals are alive.
  loop.serve(std::cin, table);
  return 0;
}
