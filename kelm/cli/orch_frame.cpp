// What every orchestration command stands on: the calling pane, the agent,
// tmux and pane options, the answer and its failure, the depth limits, the
// run of a pane, and the dispatch of kelm orch and kelm worker.

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "kelm/cli/common.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/mux/formats.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/membership.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotInTmux = "run this inside a tmux pane of a session kelm shares";
constexpr std::string_view kNoAgent = "kelm is not running here: start it with kelm";
// The pane table that Levels and ChainUpFrom read.
constexpr std::string_view kTreeFormat =
    "#{pane_id}\t#{session_name}\t#{@kelm-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-name}\t#{@kelm-adopted}\t"
    "#{window_index}\t#{@kelm-in-run}\t#{window_name}";

int envInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return 0;
  std::string_view s(v);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}


}  // namespace

bool hasJSON(const Args& all) { return hasFlag(all, "--json"); }

Json sortedKeys(const Json& v, bool deep) {
  if (v.is_array() && deep) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e, true));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, e] : keys) out[k] = deep ? sortedKeys(*e, true) : *e;
  return out;
}

void die(bool json, Fields f, const std::string& msg) {
  if (json) {
    if (!f.is_object()) f = Json::object();
    f["ok"] = false;
    f["error"] = msg;
    std::string line = sortedKeys(f).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", line.c_str());
  } else {
    std::fprintf(stderr, "  %s\n", msg.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(1);
}

void printJSON(const Json& v) {
  std::string text = v.dump(2, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

std::string herePane(bool json, const Fields& f) {
  std::string pane = env("TMUX_PANE");
  if (pane.empty() || env("TMUX").empty()) die(json, f, std::string(kNotInTmux));
  return pane;
}

Here here(bool json, const Fields& f) {
  Here h;
  h.pane = herePane(json, f);
  auto a = state::Running();
  if (!a) die(json, f, std::string(kNoAgent));
  h.agent = std::move(*a);
  return h;
}

ApiDone apiDo(const state::Agent& a, const std::string& method, const std::string& path, const Json* body,
              Json* out) {
  http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(a.port) + path;
  req.headers = {{"x-varlith-token", a.token}};
  req.timeout = 40s;
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  auto r = http::send(req);
  if (!r) return {0, r.error()};
  // An answer that does not decode leaves the value as it was.
  if (out) {
    Json j = Json::parse(r->body, nullptr, false);
    if (!j.is_discarded()) *out = std::move(j);
  }
  return {r->status, std::nullopt};
}

Result<std::string> tx(const std::vector<std::string>& args) {
  static const std::string bin = mux::NewTmux()->Command();
  RunOptions o;
  o.argv = {bin};
  auto literal = mux::literalArgs(args);
  o.argv.insert(o.argv.end(), literal.begin(), literal.end());
  o.timeout = 15s;
  auto r = run(o);
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(describe_failure(*r));
  std::string out = std::move(r->out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string paneOpt(const std::string& pane, const std::string& option) {
  auto v = tx({"show-options", "-pqv", "-t", pane, option});
  return v ? std::string(trim(*v)) : "";
}

Result<> setPaneOpts(const std::string& pane, const std::vector<std::string>& pairs) {
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (auto r = tx({"set-option", "-p", "-t", pane, pairs[i], pairs[i + 1]}); !r)
      return fail(Error::wrap("set " + pairs[i] + " on " + pane, r.error()));
  return {};
}

std::string workRun(const std::string& pane) {
  std::string in = paneOpt(pane, "@kelm-in-run");
  return in.empty() ? paneOpt(pane, "@kelm-run") : in;
}

bool paneAlive(const std::string& id) {
  if (!id.starts_with("%")) return false;
  auto v = tx({"display-message", "-p", "-t", id, "#{pane_id}"});
  return v && trim(*v) == id;
}

std::string baseSession(const std::string& pane) {
  auto v = tx({"display-message", "-p", "-t", pane, "#{session_group}\t#{session_name}"});
  if (!v) return "";
  std::string s(trim(*v));
  auto tab = s.find('\t');
  if (tab == std::string::npos) return s;
  std::string group = s.substr(0, tab);
  return group.empty() ? s.substr(tab + 1) : group;
}

Depth levels(const std::string& pane) {
  int envDepth = envInt("KELM_DEPTH"), envChain = envInt("KELM_CHAIN");
  auto listing = tx({"list-panes", "-a", "-F", std::string(kTreeFormat)});
  if (!listing) return {envDepth, std::max(envDepth, envChain)};
  orch::PaneLevels l = orch::Levels(*listing, pane);
  if (l.depth < 0 || l.chain < 0) return {2, 4};
  Depth d{l.depth, l.chain};
  if (l.remoteBelowHead && envDepth > d.depth) d.depth = envDepth;
  if (l.remoteBelowTop && std::max(envChain, envDepth) > d.chain) d.chain = std::max(envChain, envDepth);
  return d;
}

Depth tooDeep(const std::string& pane, bool json, const Fields& f) {
  Depth d = levels(pane);
  if (d.depth > 1) die(json, f, "too deep: within a team workers start workers at most 2 levels below its coordinator");
  if (d.chain > 3) die(json, f, "too deep: the whole chain of agents handing work down is at most 4 long");
  return d;
}

Result<orch::Run> ensureRun(const std::string& pane, const std::string& objective) {
  if (std::string id = paneOpt(pane, "@kelm-run"); !id.empty())
    if (auto r = orch::Load(id)) return r;
  std::string key = paneOpt(pane, "@kelm-key");
  if (key.empty()) {
    key = orch::NewKey();
    (void)setPaneOpts(pane, {"@kelm-key", key});
  }
  orch::Run run;
  run.id = orch::NewID();
  run.objective = objective;
  run.coordinator = pane;
  run.coordinatorKey = key;
  run.coordinatorLive = true;
  run.session = baseSession(pane);
  run.created = orch::Now();
  // A new id: no other process knows the run yet, so no lock is needed.
  if (auto s = run.Save(); !s) return fail(s.error());
  if (paneOpt(pane, "@kelm-role").empty())
    if (auto s = setPaneOpts(pane, {"@kelm-run", run.id, "@kelm-role", "coordinator"}); !s) return fail(s.error());
  return run;
}

std::chrono::milliseconds waitFor(const char* name, std::chrono::milliseconds dflt) {
  const char* v = std::getenv(name);
  if (!v) return dflt;
  auto d = parse_duration(v);
  if (!d || d->count() < 0) return dflt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// --- kelm orch start and unarchive -----------------------------------------

int orchStart(const Args& all, bool json) {
  Here h = here(json);
  std::string objective = flagValue(all, "--objective").value_or("");
  auto run = ensureRun(h.pane, objective);
  if (!run) die(json, Json::object(), run.error().message());
  if (!objective.empty() && run->objective.empty()) {
    // The agent rewrites the same record: the objective goes in under its lock.
    (void)orch::Update(run->id, [&](orch::Run& r) -> Result<> {
      if (r.objective.empty()) r.objective = objective;
      return {};
    });
  }
  if (json) {
    printJSON(sortedKeys(Json{{"coordinator", h.pane}, {"ok", true}, {"run", run->id}, {"session", run->session}}));
  } else {
    std::printf("  run %s, coordinator %s in %s\n", run->id.c_str(), h.pane.c_str(), run->session.c_str());
  }
  return 0;
}

int orchUnarchive(const Args& all, bool json) {
  std::optional<std::string> id;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "unarchive") {
      if (i + 1 < all.size()) id = all[i + 1];
      break;
    }
  if (!id) die(json, Json::object(), "kelm orch unarchive <run>");
  if (auto r = orch::Unarchive(*id); !r) die(json, Json::object(), r.error().message());
  if (json) printJSON(sortedKeys(Json{{"ok", true}, {"run", *id}}));
  else
    std::printf("  %s is back: kelm finds its agents by their keys within a few seconds (kelm orch status)\n",
                id->c_str());
  return 0;
}

// --- dispatch --------------------------------------------------------------

namespace {

// The sub-command word: the argument right after the first occurrence of word.
std::optional<std::size_t> subIndex(const Args& all, std::string_view word) {
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == word) return i + 1 < all.size() ? std::optional(i + 1) : std::nullopt;
  return std::nullopt;
}

int help(int code) {
  std::fputs(orchHelp().data(), stdout);
  return code;
}

}  // namespace

int orchCommand(const Args& all) {
  bool json = hasJSON(all);
  auto si = subIndex(all, "orch");
  if (!si) return help(0);
  const std::string& sub = all[*si];
  if (sub == "start") return orchStart(all, json);
  if (sub == "history") return orchHistory(all, json);
  if (sub == "unarchive") return orchUnarchive(all, json);
  if (sub == "status") return workerList(all, json);
  if (sub == "accept-remote") return acceptRemote(all, json);
  return help(1);
}

int workerCommand(const Args& all) {
  bool json = hasJSON(all);
  auto si = subIndex(all, "worker");
  if (!si) return help(0);
  const std::string& sub = all[*si];
  Args rest(all.begin() + std::ptrdiff_t(*si) + 1, all.end());
  if (sub == "start") return workerStart(all, json);
  if (sub == "rename") return workerRename(rest, json);
  if (sub == "wait") return workerWait(all, rest, json);
  if (sub == "done") return workerDone(all, json);
  if (sub == "read") return workerRead(rest, json);
  if (sub == "send") return workerSend(rest, json);
  if (sub == "inbox") return workerInbox(rest, json);
  if (sub == "question") return workerQuestion(rest, json);
  if (sub == "reply") return workerReply(rest, json);
  if (sub == "brief") return workerBrief(all, json);
  if (sub == "about") return workerAbout(rest, json);
  if (sub == "list") return workerList(all, json);
  if (sub == "stop") return workerStop(rest, json);
  if (sub == "adopt" || sub == "release") return workerAdopt(sub, all, rest, json);
  if (sub == "own") return workerOwn(rest, json);
  if (sub == "trees") return workerTrees(json);
  if (sub == "diff" || sub == "merge" || sub == "clean") return workerTree(all, sub, rest, json);
  if (sub == "ask") return workerAsk(all, rest, json);
  if (sub == "fan") return workerFanList(rest, json);
  if (sub == "pick") return workerPick(all, rest, json);
  return help(1);
}

}  // namespace kelm::cli
