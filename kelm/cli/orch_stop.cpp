// kelm worker stop, adopt, release and own: closing a worker's pane, taking an
// agent that already runs as a worker (or letting it go), which the running
// agent carries out, and the paths a worker may change.

#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/owns.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {
namespace {

constexpr std::string_view kIDForms = "id: %N, a name from kelm worker list, machine/%N, machine/name";

std::string plain(const Json& j, const char* k) {
  if (!j.is_object()) return "<nil>";
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The value right after the flag, when there is one.
std::optional<std::string> after(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

// The pane options set and the run's record changed; gives the root used.
Result<std::string> applyOwns(const std::string& pane, const std::vector<std::string>& owns, std::string root) {
  if (root.empty()) root = std::string(trim(tx({"display-message", "-p", "-t", pane, "#{pane_current_path}"}).value_or("")));
  if (auto s = setPaneOpts(pane, {"@kelm-owns", joined(owns, ","), "@kelm-root", root}); !s) return fail(s.error());
  // The agent rewrites run.json too: the change goes in under the run's lock.
  if (std::string run = workRun(pane); orch::ValidRunID(run))
    (void)orch::Update(run, [&](orch::Run& r) -> Result<> {
      orch::Worker* w = r.FindWorker(pane);
      if (!w) return fail("no such worker");
      w->owns = owns;
      return {};
    });
  return root;
}

}  // namespace

void setOwns(const std::string& pane, const std::vector<std::string>& owns, std::string root, bool json) {
  auto used = applyOwns(pane, owns, std::move(root));
  if (!used) die(json, Json{{"id", pane}}, used.error().message());
  if (json) printJSON(sortedKeys(Json{{"id", pane}, {"ok", true}, {"owns", owns}, {"root", *used}}));
  else std::printf("  %s may change only: %s (in %s)\n", pane.c_str(), joined(owns, ", ").c_str(), used->c_str());
}

int workerStop(const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("-"))
    die(json, Json::object(), "kelm worker stop <id> --yes   (" + std::string(kIDForms) + ")");
  Here h = here(json);
  std::string id = resolveWorker(rest[0], json);
  Fields f{{"id", id}};
  if (!hasFlag(rest, "--yes")) die(json, f, "this closes " + id + " and stops what runs in it: add --yes");
  if (!id.starts_with("%")) {
    remoteStop(id, json);
    return 0;
  }
  if (paneOpt(id, "@kelm-role") != "worker") die(json, f, id + " is not a worker kelm started");
  if (auto c = checkTarget(id); !c.problem.empty()) {
    f["reason"] = "not-your-worker";
    die(json, f, "not closed: " + targetMessage(c.problem, c.now, c.workers));
  }
  if (paneOpt(id, "@kelm-adopted") == "1")
    die(json, f,
        id + " was running before it was adopted: kelm worker release " + id + " lets it go, and its pane stays");
  orch::Event e;
  e.kind = "stop";
  e.run = workRun(id);
  e.from = h.pane;
  e.fromName = paneName(h.pane);
  e.to = id;
  e.toName = paneOpt(id, "@kelm-name");
  if (auto k = tx({"kill-pane", "-t", id}); !k) die(json, f, k.error().message());
  // Its record no longer expects a pane, or the list would take the worker
  // for lost until the agent finds the pane missing.
  if (!e.run.empty())
    (void)orch::Update(e.run, [&](orch::Run& r) -> Result<> {
      for (auto& w : r.MutableWorkers())
        if (w.id == id) w.live = false;
      return {};
    });
  logEvent(e);
  if (json) printJSON(Json{{"id", id}, {"ok", true}});
  else std::printf("  closed %s\n", id.c_str());
  return 0;
}

int workerAdopt(const std::string& verb, const Args& all, const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("-"))
    die(json, Json::object(), "kelm worker " + verb + " <id>   (" + std::string(kIDForms) + ")");
  Here h = here(json);
  std::string id = resolveWorker(rest[0], json);
  auto owns = after(all, "--owns");
  if (auto split = remote::SplitID(id)) {
    auto m = resolveMachine(split->first);
    if (!m) die(json, Json{{"id", id}}, split->first + ": " + m.error().message());
    id = m->slug + "/" + split->second;
    if (owns) die(json, Json{{"id", id}}, "--owns is for workers on this machine");
  }
  Json body;
  if (verb == "release") {
    body = Json{{"pane", id}, {"by", h.pane}};
  } else {
    std::string parent = h.pane;
    if (auto p = after(all, "--parent")) parent = resolveWorker(*p, json);
    std::string about;
    if (auto r = after(all, "--role")) about = *r;
    else if (!json) about = askRole(id);
    body = Json{{"parent", parent}, {"child", id}, {"about", about}, {"by", h.pane}};
    if (hasFlag(all, "--no-brief")) body["noBrief"] = true;
  }
  Json answer = Json::object();
  auto r = apiDo(h.agent, "POST", "/api/orch/" + verb, &body, &answer);
  if (r.error || r.status != 200) {
    std::string why = plain(answer, "error");
    if (r.status == 404 && !(answer.is_object() && answer.contains("error")))
      why = "this kelm does not adopt yet: kelm upgrade";
    die(json, Json{{"id", id}, {"result", answer}},
        "not done (" + std::to_string(r.error ? 0 : r.status) + " " + (r.error ? r.error->message() : "<nil>") +
            "): " + why);
  }
  if (verb == "release") {
    if (json) printJSON(sortedKeys(answer));
    else std::printf("  %s is no one's worker now\n", id.c_str());
    return 0;
  }
  // With --json the owned paths are applied too, and the answer says so.
  std::vector<std::string> patterns = owns ? orch::ParseOwns(*owns) : std::vector<std::string>{};
  if (json) {
    if (!patterns.empty()) {
      auto used = applyOwns(id, patterns, "");
      if (!used) die(json, Json{{"id", id}, {"result", answer}}, used.error().message());
      answer["owns"] = patterns;
      answer["root"] = *used;
    }
    printJSON(sortedKeys(answer));
    return 0;
  }
  printAdopted(id, answer);
  if (!patterns.empty()) setOwns(id, patterns, "", false);
  return 0;
}

int workerOwn(const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("-"))
    die(json, Json::object(),
        "kelm worker own <id> \"src/auth/**,docs/auth.md\" [--root dir] | --clear   (" + std::string(kIDForms) + ")");
  Here h = here(json);
  (void)h;
  std::string id = resolveWorker(rest[0], json);
  if (!id.starts_with("%")) die(json, Json{{"id", id}}, id + " is on another machine: what it may change is set there");
  if (hasFlag(rest, "--clear")) {
    for (const char* o : {"@kelm-owns", "@kelm-root"}) (void)tx({"set-option", "-p", "-u", "-t", id, o});
    if (json) printJSON(Json{{"id", id}, {"ok", true}, {"owns", Json::array()}});
    else std::printf("  %s may change anything again\n", id.c_str());
    return 0;
  }
  std::vector<std::string> patterns;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--root") {
      ++i;
      continue;
    }
    if (rest[i].starts_with("--")) continue;
    for (auto& p : orch::ParseOwns(rest[i])) patterns.push_back(std::move(p));
  }
  if (patterns.empty()) die(json, Json{{"id", id}}, "which paths? kelm worker own " + id + " \"src/auth/**\"");
  setOwns(id, patterns, after(rest, "--root").value_or(""), json);
  return 0;
}

}  // namespace kelm::cli
