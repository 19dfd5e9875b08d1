#include "kelm/orch/trees.hpp"

#include <sys/stat.h>

#include <charconv>
#include <map>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/remote_workers.hpp"

namespace kelm::orch {

using fields::put;
using namespace std::chrono_literals;

namespace {


// The "@kelm-ask" marks of all panes, in the multiplexer's order.
std::vector<std::pair<std::string, std::string>> askMarks(const AdoptOptions& o, const mux::Ctx& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!o.Tmux) return out;
  auto list = o.Tmux->Run(ctx, {"list-panes", "-a", "-F", "#{pane_id}\t#{@kelm-ask}"});
  if (!list) return out;
  std::string_view rest = *list;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string tree(trim(line.substr(tab + 1)));
    if (!tree.empty()) out.emplace_back(std::string(line.substr(0, tab)), std::move(tree));
  }
  return out;
}

std::string cutBytes(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// "%v" of an answer's "error" value.
std::string errorValue(const Json& answer) {
  if (!answer.is_object()) return "";
  auto it = answer.find("error");
  if (it == answer.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Json ToJSON(const Tree& t) {
  Json j{{"id", t.ID}, {"run", t.Run}, {"worker", t.Worker}, {"pane", t.Pane}};
  put(j, "agent", t.Agent);
  j["branch"] = t.Branch;
  j["base"] = t.Base;
  j["baseKind"] = t.BaseKind;
  put(j, "snapshot", t.Snapshot);
  j["path"] = t.Path;
  j["dir"] = t.Dir;
  j["repo"] = t.Repo;
  j["done"] = t.Done;
  put(j, "summary", t.Summary);
  put(j, "fan", t.Fan);
  put(j, "asker", t.Asker);
  put(j, "missing", t.Missing);
  return j;
}

Json ToJSON(const AskResult& a) {
  Json j{{"tree", a.Tree},     {"pane", a.Pane},     {"window", a.Window}, {"session", a.Session},
         {"agent", a.Agent},   {"reused", a.Reused}, {"file", a.File},     {"stage", a.Stage}};
  put(j, "error", a.Error);
  return j;
}

std::optional<Worktree> WorkerTree(const Worker& w) {
  if (!w.worktree || w.worktree->is_null()) return std::nullopt;
  auto t = WorktreeFromJSON(*w.worktree);
  if (!t) return std::nullopt;
  return *t;
}

void SetWorkerTree(Worker& w, const std::optional<Worktree>& t) {
  if (t) w.worktree = ToJSON(*t);
  else w.worktree.reset();
}

bool ValidTreeID(std::string_view id) {
  static const RE2 re("^(r-[0-9a-f]{8})/([a-z0-9][a-z0-9-]{0,63})$");
  return RE2::FullMatch(id, re);
}

Tree worktreeOf(const Run& run, const Worker& w) {
  Tree t;
  auto wt = WorkerTree(w).value_or(Worktree{});
  t.ID = wt.TreeID();
  t.Run = run.id;
  t.Worker = w.name;
  t.Pane = w.id;
  t.Agent = w.agent;
  t.Branch = wt.Branch;
  t.Base = wt.Base;
  t.BaseKind = wt.BaseKind();
  t.Snapshot = wt.Snapshot;
  t.Path = wt.Path;
  t.Dir = wt.Dir;
  t.Repo = wt.Repo;
  t.Done = w.done;
  t.Summary = w.summary;
  t.Fan = w.fan;
  struct stat st {};
  t.Missing = ::stat(wt.Path.c_str(), &st) != 0;
  return t;
}

std::vector<Tree> Trees() {
  std::vector<Tree> out;
  for (const auto& run : Runs())  // newest first, equal times in folder order
    for (const auto& w : run.Workers())
      if (WorkerTree(w)) out.push_back(worktreeOf(run, w));
  return out;
}

std::optional<std::pair<Run, Worker>> FindTree(const std::string& text) {
  if (ValidTreeID(text)) {
    auto run = Load(text.substr(0, 10));
    if (!run) return std::nullopt;
    for (const auto& w : run->Workers())
      if (auto t = WorkerTree(w); t && t->TreeID() == text) return std::pair{*run, w};
    return std::nullopt;
  }
  auto found = FindWorker(text);
  if (!found || !WorkerTree(found->second)) return std::nullopt;
  return found;
}

Result<std::string> askFile(const Run& run, const Worker& w) {
  auto wt = WorkerTree(w);
  if (!wt) return fail(w.id + " has no worktree");
  // The name becomes a file name in the run folder.
  if (!validTreeName(w.name)) return fail("bad worker name " + quote(w.name));
  auto ch = wt->Changes(false);
  if (!ch) return fail(ch.error());
  auto& [status, diff] = *ch;
  std::string text = "# What " + w.name + " changed\n\nWorktree " + wt->Path + " (id " + wt->TreeID() + "), branch " +
                     wt->Branch + ", " + wt->BaseLine() + ".\n";
  if (!w.summary.empty()) text += "\nIts worker's own summary: " + w.summary + "\n";
  text += "\n## Not committed (git status --short)\n\n```\n" + (status.empty() ? std::string("(nothing)") : status) +
          "\n```\n\n## The diff, committed or not\n\n```diff\n" + cutBytes(diff, maxDiffBytes);
  if (diff.size() > maxDiffBytes) text += "\n[cut at 2 MiB]\n";
  text += "\n```\n";
  std::string dir = RunDir(run.id) + "/ask";
  if (auto r = makePrivateDir(dir); !r) return fail(r.error());
  std::string path = dir + "/" + w.name + ".md";
  if (auto r = write_file_atomic(path, text, 0600); !r) return fail(r.error());
  std::string copy = ProjectCopy(wt->Dir, run.id, "ask/" + w.name + ".md", text);
  return copy.empty() ? path : copy;
}

std::vector<std::string> ReaderProgram(const std::string& agent) {
  static const std::map<std::string, std::vector<std::string>> programs = {
      {"claude", {"claude", "--permission-mode", "plan"}},
      {"codex", {"codex", "--sandbox", "read-only"}},
      {"pi", {"pi", "--tools", "read,grep,find,ls"}},
      {"gemini", {"gemini"}},
      {"opencode", {"opencode"}},
      {"kimi", {"kimi"}},
      {"qwen", {"qwen"}},
  };
  auto it = programs.find(agent);
  return it == programs.end() ? std::vector<std::string>{} : it->second;
}

// --- the Adopter's readers ------------------------------------------------

Adopter::~Adopter() {
  std::unique_lock lock(mu_);
  closing_ = true;
  tasksDone_.notify_all();
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

Result<> Adopter::killPane(const mux::Ctx& ctx, const std::string& pane) const {
  if (!o_.Tmux) return fail("no tmux");
  auto r = o_.Tmux->Run(ctx, {"kill-pane", "-t", pane});
  if (!r) return fail(r.error());
  return {};
}

std::string Adopter::askerOf(const mux::Ctx& ctx, const std::string& tree) const {
  for (const auto& [pane, t] : askMarks(o_, ctx))
    if (t == tree) return pane;
  return "";
}

std::pair<std::string, std::string> Adopter::AskStage(const std::string& pane) {
  std::lock_guard lock(mu_);
  auto it = asking.find(pane);
  if (it == asking.end()) return {"", ""};
  return {it->second->stage, it->second->err};
}

Result<AskResult> Adopter::Ask(const mux::Ctx& ctx, const std::string& treeText,
                                                  const std::string& question, const std::string& agentAsked,
                                                  const std::string& sessionAsked) {
  // The program comes from our own table: a name from the request is never
  // run as a command.
  if (!agentAsked.empty() && ReaderProgram(agentAsked).empty())
    return fail(Error(ErrorKind::BadInput, "no coding agent " + quote(agentAsked) +
                                               " to read with: claude, codex, pi, gemini, opencode, kimi or qwen"));
  auto found = FindTree(treeText);
  if (!found)
    return fail(
        Error(ErrorKind::NotFound, "no worktree " + treeText + " on this machine (kelm worker trees lists them)"));
  const auto& [run, worker] = *found;
  Worktree wt = *WorkerTree(worker);
  struct stat st {};
  if (::stat(wt.Dir.c_str(), &st) != 0)
    return fail(Error(ErrorKind::Gone, "the worktree " + wt.Path + " is not there any more"));
  auto file = askFile(run, worker);
  if (!file)
    return fail("could not read the worktree's changes: " + file.error().message());
  std::string q(trim(question));
  AskResult res;
  res.Tree = wt.TreeID();
  res.File = *file;
  res.Stage = "deliver";

  std::unique_lock lock(mu_);
  std::string text;
  if (std::string pane = askerOf(ctx, res.Tree); !pane.empty()) {
    res.Pane = pane;
    res.Reused = true;
    if (o_.Tmux) {
      if (auto out = o_.Tmux->Run(ctx, {"display-message", "-p", "-t", pane, "#{window_index}\t#{session_name}"})) {
        std::string_view line = trim(*out);
        auto tab = line.find('\t');
        std::string_view win = line.substr(0, tab);
        std::from_chars(win.data(), win.data() + win.size(), res.Window);
        if (tab != std::string_view::npos) res.Session = std::string(line.substr(tab + 1));
      }
    }
    if (q.empty()) {
      res.Stage = "asked";
      return res;
    }
    text = "What the worktree has changed, as of now, is in " + res.File + " again (it may have moved on). " + q;
  } else {
    std::string agent = !agentAsked.empty() ? agentAsked : !worker.agent.empty() ? worker.agent : "claude";
    auto program = ReaderProgram(agent);
    if (program.empty())
      return fail(Error(ErrorKind::BadInput, "no coding agent " + quote(agent) +
                                                 " to read with: claude, codex, pi, gemini, opencode, kimi or qwen"));
    res.Agent = agent;
    res.Session = !sessionAsked.empty() ? sessionAsked : !run.session.empty() ? run.session : "kelm";
    std::string window = ("ask-" + worker.name).substr(0, 24);
    if (!o_.Tmux) return fail("could not open a window to ask in: no tmux");
    std::vector<std::string> args;
    if (!o_.Tmux->Run(ctx, {"has-session", "-t", "=" + res.Session}))
      args = {"new-session", "-d", "-P", "-F", "#{pane_id}\t#{window_index}", "-s", res.Session, "-n", window,
              "-c",          wt.Dir};
    else
      args = {"new-window", "-d", "-P", "-F", "#{pane_id}\t#{window_index}", "-t", "=" + res.Session + ":", "-n",
              window,       "-c", wt.Dir};
    // tmux runs a command of several arguments itself, but hands a single
    // one to the default shell as a line; exec gives the pane to the program
    // there, or a shell such as dash stays the pane's command and the agent
    // is never found to type the question into.
    if (program.size() == 1) args.push_back("exec " + program[0]);
    else args.insert(args.end(), program.begin(), program.end());
    auto out = o_.Tmux->Run(ctx, args);
    if (!out) return fail("could not open a window to ask in: " + out.error().message());
    std::string_view line = trim(*out);
    auto tab = line.find('\t');
    res.Pane = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) {
      std::string_view win = line.substr(tab + 1);
      std::from_chars(win.data(), win.data() + win.size(), res.Window);
    }
    if (auto r = set(ctx, res.Pane, {"@kelm-ask", res.Tree}); !r) {
      (void)killPane(ctx, res.Pane);
      return fail(r.error().message());
    }
    std::string tail = q.empty() ? "Then say in a few lines what changed, and wait for questions." : "Then answer this: " + q;
    text = "You are here to answer questions about the changes in this worktree, not to change it: do not edit, "
           "commit or merge anything. It is worker " +
           worker.name + "'s worktree " + wt.Path + ", branch " + wt.Branch + ", " + wt.BaseLine() +
           ". What it changed (files not committed, then the diff) is in " + res.File + " ; read that first. " + tail;
  }
  auto entry = std::make_shared<remoteStart>(remoteStart{"deliver", ""});
  asking[res.Pane] = entry;
  ++tasks_;
  std::thread([this, pane = res.Pane, text = std::move(text), entry] { deliverAsk(pane, text, entry); }).detach();
  return res;
}

void Adopter::deliverAsk(std::string pane, std::string text, std::shared_ptr<remoteStart> entry) {
  auto finish = [&](const std::string& stage, const std::string& err) {
    std::lock_guard lock(mu_);
    entry->stage = stage;
    entry->err = err;
    --tasks_;
    tasksDone_.notify_all();
  };
  if (!o_.Deliver) return finish("failed", "this kelm cannot type into an agent");
  auto start = std::chrono::steady_clock::now();
  std::string last;
  while (std::chrono::steady_clock::now() - start < 90s) {
    auto answer = o_.Deliver(mux::Ctx(), pane, text);
    if (answer && answer->is_object() && answer->contains("delivered")) return finish("asked", "");
    last = answer ? "200 " + errorValue(*answer)
                  : std::to_string(httpd::statusOf(answer.error().kind())) + " " +
                        errorValue(httpd::errorBody(answer.error()));
    // tmux answers an empty line, not an error, for a pane that is gone.
    auto seen = o_.Tmux ? o_.Tmux->Run(mux::Ctx().with_timeout(10s), {"display-message", "-p", "-t", pane, "#{pane_id}"})
                        : Result<std::string>(fail("no tmux"));
    bool gone = !seen || trim(*seen) != pane;
    if (gone) return finish("failed", "the reading agent exited before the question was typed: " + last);
    std::unique_lock lock(mu_);
    // A freshly started agent takes a moment before it takes typed text.
    if (tasksDone_.wait_for(lock, 1s, [&] { return closing_; })) {
      lock.unlock();
      return finish("failed", "kelm stopped before the question was typed: " + last);
    }
  }
  finish("failed", "the question was not typed in 90 s: " + last);
}

void Adopter::serveTrees(ResponseWriter& w, Request&) {
  {
    auto trees = Trees();
    if (!trees.empty()) {
      std::map<std::string, std::string> asker;  // a later mark of a tree wins
      for (auto& [pane, tree] : askMarks(o_, mux::Ctx().with_timeout(10s))) asker[tree] = pane;
      for (auto& t : trees)
        if (auto it = asker.find(t.ID); it != asker.end()) t.Asker = it->second;
    }
    Json list = Json::array();
    for (const auto& t : trees) list.push_back(ToJSON(t));
    orch::writeJSON(w, 200, Json{{"trees", std::move(list)}});
  }
}

void Adopter::serveAskStage(ResponseWriter& w, Request& r) {
  std::string pane = r.query.get("pane");
  auto [stage, err] = AskStage(pane);
  if (stage.empty()) orch::writeJSON(w, 404, Json{{"error", "no question was put to " + pane}});
  else orch::writeJSON(w, 200, Json{{"pane", pane}, {"stage", stage}, {"error", err}});
}

void Adopter::serveAsk(ResponseWriter& w, Request& r) {
  auto body = decodeSmall(r);
  std::string tree, question, agent, session;
  if (!body || !body->is_object() || !fields::get(*body, "tree", tree) || !fields::get(*body, "question", question) ||
      !fields::get(*body, "agent", agent) || !fields::get(*body, "session", session)) {
    orch::writeJSON(w, 400, Json{{"error", "bad body"}});
    return;
  }
  auto res = Ask(mux::Ctx().with_timeout(60s), tree, question, agent, session);
  if (!res) httpd::writeError(w, res.error(), {{"cache-control", "no-store"}});
  else orch::writeJSON(w, 200, ToJSON(*res));
}

}  // namespace kelm::orch
