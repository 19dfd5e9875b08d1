// desk-core OPERATION [ARGS...]: one operation of the agent client against
// the agent of agent.json (or --base URL with --token T or --cookie C); the
// result as JSON on standard output, or the error with its causes on
// standard error and exit status 1.
#include <cstdio>
#include <iostream>
#include <map>

#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/desk_core_ops.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/online/desk_online_ops.hpp"
#include "desktop/core/start.hpp"
#include "desktop/core/tmux.hpp"

using namespace varlith::core;

namespace {

int fail_with(const Error& e) {
  std::fprintf(stderr, "%s\n", e.chain().c_str());
  return 1;
}

template <class T>
int print(const Result<T>& r) {
  if (!r) return fail_with(r.error());
  std::string out;
  // A Result<void> holds no value to write, and the other branch would not compile for it, hence
  // if constexpr. Printing null keeps the output valid JSON.
  if constexpr (std::is_void_v<T>) out = "null";
  else json::write(out, *r);
  std::printf("%s\n", out.c_str());
  return 0;
}

std::string probe_json(const ProbeAnswer& a) {
  std::string out = "{\"record\":";
  json::write(out, a.first);
  out += ",\"version\":";
  json::write(out, a.second);
  return out + "}";
}

// An empty argument counts as absent, so that a later one can be given without those before it:
// get_ci_board X "" Y leaves the second out and passes Y as the third.
std::optional<std::string> opt(const std::vector<std::string>& a, std::size_t i) {
  if (i < a.size() && !a[i].empty()) return a[i];
  return std::nullopt;
}

// Status 2 tells a wrong command line from an operation that failed, which gives 1.
int usage_line() {
  std::fprintf(stderr, "usage: desk-core [--base URL (--token T | --cookie C)] OPERATION [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines are written only if VARLITH_LOG is set and not empty, and they go to standard error
  // so that they do not mix with the JSON. The sink is set first, so that it is in place before an
  // operation runs.
  if (const char* l = std::getenv("VARLITH_LOG"); l && *l)
    set_log_sink([](Level lv, std::string_view target, std::string_view line) {
      std::fprintf(stderr, "%s %.*s: %.*s\n", level_name(lv).data(), int(target.size()), target.data(),
                   int(line.size()), line.data());
    });
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> base, token, cookie;
  // Options come in pairs and only before the operation. The loop ends at the first word without
  // dashes, so the --run of clean_ptys is left for that operation.
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return usage_line();
    if (args[0] == "--base") base = args[1];
    else if (args[0] == "--token") token = args[1];
    else if (args[0] == "--cookie") cookie = args[1];
    else return usage_line();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage_line();
  const std::string op = args[0];
  std::vector<std::string> a(args.begin() + 1, args.end());
  auto need = [&](std::size_t n) { return a.size() >= n; };

  // Each group answers nullopt for an operation it does not take, and the first status given ends
  // the program. These three, and the operations up to resolve_kelm, come before the agent record
  // is loaded and so need neither a record nor --base.
  if (auto r = desk::offline_op(op, a)) return *r;
  if (auto r = desk::download_op(op, a)) return *r;
  if (auto r = desk::online_op(op, a)) return *r;
  if (op == "client_id") {
    std::printf("\"%s\"\n", client_id().c_str());
    return 0;
  }
  if (op == "probe") {
    auto r = run_blocking(probe_local_agent());
    if (!r || !*r) return fail_with(Error{"no agent answers", {}, {}});
    std::printf("%s\n", probe_json(**r).c_str());
    return 0;
  }
  if (op == "start") {
    auto r = run_blocking(start_local_agent([](std::string line) {
      std::printf("progress: %s\n", line.c_str());
      std::fflush(stdout);
    }));
    if (!r) return fail_with(Error{"the job was dropped", {}, {}});
    if (!*r) return fail_with(r->error());
    std::printf("%s\n", probe_json(**r).c_str());
    return 0;
  }
  if (op == "login_shell_path") {
    auto r = run_blocking(login_shell_path());
    // No path found is an answer and not a failure: null is printed, with status 0.
    std::printf("%s\n", r && *r ? ("\"" + **r + "\"").c_str() : "null");
    return 0;
  }
  if (op == "resolve_kelm") {
    // value_or folds a dropped task and a search without result into one empty optional. A missing
    // path does not end the operation: resolve_kelm is asked all the same.
    auto path = run_blocking(login_shell_path()).value_or(std::nullopt);
    auto r = run_blocking(resolve_kelm(path)).value_or(std::nullopt);
    if (!r) return fail_with(Error{"kelm was not found", {}, {}});
    std::string out = "{\"path\":";
    json::write_string(out, r->program.path);
    out += ",\"version\":";
    json::write_string(out, r->program.version);
    out += "}";
    std::printf("%s\n", out.c_str());
    return 0;
  }

  ApiTarget target;
  std::optional<AgentRecord> rec;
  if (base) {
    auto u = parse_url(*base);
    if (!u) return fail_with(Error{"not a URL: " + *base, {}, {}});
    target.base = *u;
    // With both options given the cookie wins and the token is not used.
    if (cookie) target.auth = CookieAuth{*cookie};
    else target.auth = TokenAuth{token.value_or("")};
  } else {
    // The record is loaded only without --base. With it rec stays empty, and the tmux operation
    // below falls back on a default record.
    rec = load_agent_record();
    if (!rec) return fail_with(Error{"no agent record in " + (varlith_home() / "agent.json").string(), {}, {}});
    target = loopback_target(*rec);
  }
  const auto& t = target;

  if (op == "tmux_window_state" && need(1)) {
    // The state is read from tmux itself, but the socket to use is in the agent's version answer,
    // so the agent has to answer first.
    auto v = run_blocking(get_version(t));
    if (!v || !*v) return fail_with(v ? v->error() : Error{"no answer", {}, {}});
    auto lt = local_tmux(rec.value_or(AgentRecord{}), (*v)->muxSocket);
    if (!lt) return fail_with(Error{"tmux is not reachable", {}, {}});
    auto s = run_blocking(tmux_window_state(*lt, a[0]));
    if (!s) return 1;
    if (!*s) return fail_with(s->error());
    const auto& w = **s;
    std::string out = "{\"id\":";
    json::write_string(out, w.id);
    out += ",\"layout\":";
    json::write_string(out, w.layout);
    out += ",\"width\":" + std::to_string(w.width) + ",\"height\":" + std::to_string(w.height) +
           ",\"panes\":" + std::to_string(w.panes) + ",\"zoomed\":" + (w.zoomed ? "true" : "false") +
           ",\"client_width\":" + std::to_string(w.client_width) +
           ",\"client_height\":" + std::to_string(w.client_height) + "}";
    std::printf("%s\n", out.c_str());
    return 0;
  }

  // The last argument is true when the target came from this machine's agent record and false when
  // --base named it.
  if (auto r = desk::agent_op(op, a, t, !base)) return *r;
  // The calls below give tasks of different types, hence the auto parameter. Each ends the same
  // way: a dropped task is an error of its own, and all else goes to print.
  auto go = [](auto task) {
    auto r = run_blocking(std::move(task));
    if (!r) return fail_with(Error{"the job was dropped", {}, {}});
    return print(*r);
  };
  if (op == "get_version") return go(get_version(t));
  if (op == "get_token") return go(get_token(t));
  if (op == "get_agents") return go(get_agents(t));
  if (op == "get_sessions") return go(get_sessions(t));
  if (op == "get_windows" && need(1)) return go(get_windows(t, a[0], a.size() > 1 ? a[1] : ""));
  if (op == "get_graph" && need(1)) return go(get_graph(t, a[0]));
  if (op == "get_close_preview" && need(1)) return go(get_close_preview(t, a[0], opt(a, 1)));
  if (op == "get_ci_board" && need(1)) return go(get_ci_board(t, a[0], opt(a, 1), opt(a, 2)));
  if (op == "get_ci_run" && need(2)) return go(get_ci_run(t, a[0], std::stoull(a[1]), opt(a, 2), opt(a, 3)));
  if (op == "get_orch_history" && need(1)) return go(get_orch_history(t, std::stoull(a[0]), opt(a, 1)));
  if (op == "get_orch_doc" && need(2)) return go(get_orch_doc(t, a[0], a[1]));
  if (op == "create_session" && need(1)) return go(create_session(t, a[0]));
  if (op == "send_action" && need(3)) {
    std::optional<json::Value> arg;
    if (a.size() > 3) {
      // The fourth argument is read as JSON, so a text needs quotes of its own: 3 is a number, "3"
      // a text. Without it arg stays empty, which is not the same as null.
      auto v = answers::parse_json_value(a[3]);
      if (!v) return fail_with(Error{"the argument is not JSON: " + v.error().text(), {}, {}});
      arg = std::move(*v);
    }
    return go(send_action(t, a[0], a[1], a[2], std::move(arg)));
  }
  if (op == "adopt_worker" && need(2)) return go(adopt_worker(t, a[0], a[1]));
  if (op == "release_worker" && need(1)) return go(release_worker(t, a[0]));
  if (op == "set_about" && need(2)) return go(set_about(t, a[0], a[1]));
  if (op == "get_panes" && need(1)) return go(get_panes(t, a[0]));
  if (op == "get_ptys") return go(get_ptys(t));
  if (op == "clean_ptys") {
    // The flag counts only as the first argument; further on it would be taken for the name of a
    // tty. Without it the request goes out with run set to false.
    bool run = !a.empty() && a[0] == "--run";
    std::vector<std::string> ttys(a.begin() + (run ? 1 : 0), a.end());
    return go(clean_ptys(t, ttys, run));
  }
  if (op == "get_health") return go(get_health(t));
  if (op == "get_metrics") return go(get_metrics(t));
  if (op == "list_docs") return go(list_docs(t));
  if (op == "get_doc" && need(1)) return go(get_doc(t, a[0]));
  if (op == "create_doc" && need(2)) return go(create_doc(t, a[0], a[1], a.size() > 2 ? a[2] : ""));
  if (op == "update_doc_meta" && need(1)) {
    std::optional<std::string> folder, title;
    // Flags and values are read in pairs after the document. A flag without a value at the end is
    // not reached, an unknown one is passed over with its value, and of two equal flags the last
    // wins. An empty value is kept, unlike with opt, so a folder can be set to "".
    for (std::size_t i = 1; i + 1 < a.size(); i += 2) {
      if (a[i] == "--folder") folder = a[i + 1];
      else if (a[i] == "--title") title = a[i + 1];
    }
    return go(update_doc_meta(t, a[0], folder, title));
  }
  // Reached by an unknown name, but also by a known one with too few arguments, as need then
  // fails. The target is settled before this, so without --base and without a record the error is
  // about the record instead.
  return usage_line();
}
