/*
 * Serves the /api/actions paths: it checks a request, finds the repository behind a pane's folder,
 * calls Actions and writes JSON. routes ties each path to a work function, and onLane runs before
 * all of them: it reads the pane, starts the time limit and queues the work on the service's lane.
 * There the work function gets a LaneWork and resolves the repository through locate or readable
 * where it needs one. The helpers that return an optional have already answered the request when
 * it is empty, so their callers just return.
 */
#include "kelm/actions/service.hpp"

#include <charconv>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/jsonfields.hpp"

namespace kelm::actions {

namespace {

using httpd::Request;
using httpd::ResponseWriter;

constexpr std::size_t kMaxBody = 4096;
constexpr auto kRequestLimit = std::chrono::seconds(30);

// Every answer: JSON and a line end, never cached, never sniffed.
void answer(ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
}

// The small answers have their keys in alphabetical order.
Json sorted(const Json& v) {
  // Json writes its keys in the order of insertion, so putting them in again by sorted name fixes
  // the order of the text. Only the top level is sorted; nested objects, such as runs in a list,
  // keep their own order.
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = v[k];
  return out;
}

// The state is a short word for programs to test, beside the error text for people; it is left out
// when empty.
void fail(ResponseWriter& w, int status, const std::string& error, const std::string& state = "") {
  Json j = Json{{"error", error}};
  if (!state.empty()) j["state"] = state;
  answer(w, status, sorted(j));
}

void ghError(ResponseWriter& w, const Failure& f) {
  std::string msg;
  if (const ExitError* x = f.exit()) {
    // Falls back from the first line that is not blank to the whole error output, then to the exit
    // status, so the message is not empty even for a program that said nothing.
    msg = firstLine(x->Stderr);
    if (msg.empty()) msg = x->Stderr;
    if (msg.empty()) msg = "exit status " + std::to_string(x->Code);
  } else {
    msg = f.message();
  }
  // A repository or run that gh cannot find is the request's matter and gives 404. Anything else
  // is a failure of the program behind this service, so 502.
  fail(w, to_lower(msg).find("not found") != std::string::npos ? 404 : 502, msg);
}

// What a request asks for. A POST fills it from its body; for other methods onLane sets only pane,
// root and remote, and the work functions read the numbers from the query themselves.
struct Asked {
  std::string pane, root, remote;
  int64_t id = 0, run = 0, job = 0;
  bool failed = false;
};

std::optional<Asked> readBody(const std::string& body) {
  if (body.size() > kMaxBody) return std::nullopt;
  // With false as its last argument, parse returns a discarded value on bad text instead of
  // throwing. An array or a bare number parses well but is refused too.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Asked a;
  if (!fields::get(j, "pane", a.pane) || !fields::get(j, "id", a.id) || !fields::get(j, "failed", a.failed) ||
      !fields::get(j, "run", a.run) || !fields::get(j, "job", a.job) || !fields::get(j, "root", a.root) ||
      !fields::get(j, "remote", a.remote))
    return std::nullopt;
  return a;
}

// 1 to 19 decimal digits, above 0 and within 64 bits.
std::optional<int64_t> queryID(const std::string& s) {
  // The largest 64-bit value has 19 digits, but not all 19-digit numbers fit: 9999999999999999999
  // passes here and is refused by from_chars as out of range. The digit check is needed because
  // from_chars would accept a minus sign.
  if (s.empty() || s.size() > 19) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// A leading "-" is refused because the name becomes an argument of gh, which could take it for an
// option. The pattern asks for at least one character, so an empty name fails too.
bool goodBranch(const std::string& b) {
  static const RE2 re(R"(^[^\x00-\x20~^:?*\[\\]{1,255}$)");
  return !b.starts_with("-") && RE2::FullMatch(b, re);
}

// "ci.yml" and "ci.yaml" both give "ci". A run read from a source without the file name falls back
// to the workflow's own name.
std::string label(const Run& r) {
  std::string l = r.file;
  if (l.ends_with(".yml")) l.resize(l.size() - 4);
  if (l.ends_with(".yaml")) l.resize(l.size() - 5);
  return l.empty() ? r.Workflow : l;
}

}  // namespace

std::string WindowName(std::string_view label, std::string_view job) {
  auto clean = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      // Line breaks and tabs become spaces so that words stay apart, while other control
      // characters vanish. Label "ci" and job "build\ttest" give "ci:ci/build test".
      if (c == '\n' || c == '\r' || c == '\t') out += ' ';
      else if (c < 0x20 || c == 0x7f) continue;
      // C1 controls, U+0080 to U+009F, in UTF-8.
      else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) ++i;
      else out += char(c);
    }
    return out;
  };
  return "ci:" + clean(label) + "/" + clean(job);
}

// The work of one request once its checks have passed, on the service's
// lane: each path's own, given the pane's folder.
struct LaneWork {
  // All members are references to values that live in onLane's closure or its call, so a work
  // function must finish with them before it returns and must not store them.
  const ServiceOptions& o;
  ResponseWriter& w;
  const Request& r;
  const Asked& a;
  const mux::Ctx& ctx;
  const std::string& cwd;
};

namespace {

using Work = LaneWork;
using WorkFn = void (*)(const Work&);

// Where the pane's checkout and its repository are, or none when answered.
std::optional<Where> locate(const Work& k) {
  Actions& ac = *k.o.Actions;
  Where where;
  if (!k.a.root.empty()) {
    auto at = ac.AtRoot(k.ctx, k.cwd, k.a.root);
    // The comma sends the answer first and then returns the empty optional; the caller must not
    // write a second one.
    if (!at) return fail(k.w, 400, "bad root"), std::nullopt;
    where = std::move(*at);
  } else {
    where = ac.Locate(k.ctx, k.cwd);
  }
  if (!k.a.remote.empty()) {
    // Only a remote already found for this checkout is accepted, by exact name. The lookup comes
    // before the method check, so a POST with an unknown remote gets 400 and one with a known
    // remote gets 409.
    auto it = std::find_if(where.others.begin(), where.others.end(), [&](const Remote& x) { return x.Name == k.a.remote; });
    if (it == where.others.end()) return fail(k.w, 400, "bad remote"), std::nullopt;
    if (k.r.method == "POST") return fail(k.w, 409, "an upstream is read only here", "upstream"), std::nullopt;
    where = ac.upWhere(k.ctx, std::nullopt, where, *it);
  }
  return where;
}

// The same, for the paths that need a repository gh can read.
std::optional<Where> readable(const Work& k) {
  auto where = locate(k);
  // The state found goes into the answer, so the client learns why the repository cannot be used.
  // An empty result from locate passes through without a second answer.
  if (where && where->State != "ok") return fail(k.w, 409, "no repository gh can read", where->State), std::nullopt;
  return where;
}

// The run a request names, or none when answered.
std::optional<int64_t> runID(const Work& k) {
  int64_t id = k.a.id;
  // A missing or malformed query id becomes 0 and meets the same refusal as a body without a
  // usable id.
  if (k.r.method != "POST") id = queryID(k.r.query.get("id")).value_or(0);
  if (id < 1) return fail(k.w, 400, "bad id"), std::nullopt;
  return id;
}

void boards(const Work& k) {
  std::vector<Member> members;
  if (k.o.Tree) members = k.o.Tree(k.ctx, k.a.pane);
  // Without a tree, or with an empty one, the pane that asked is the only member.
  if (members.empty()) members.push_back({"", k.a.pane, ""});
  answer(k.w, 200, to_json(k.o.Actions->Boards(k.ctx, k.a.pane, members, k.o.PaneCwd)));
}

void runs(const Work& k) {
  // Uses locate and not readable: a folder without a usable repository is a normal answer here,
  // 200 with its state and no "runs" key.
  auto found = locate(k);
  if (!found) return;
  const Where& where = *found;
  const Request& r = k.r;
  Json j = Json::object();
  j["state"] = where.State;
  j["cwd"] = k.cwd;
  if (!where.Root.empty()) j["root"] = where.Root;
  if (!where.Branch.empty()) j["branch"] = where.Branch;
  if (where.repo) {
    j["repo"] = where.repo->Slug();
    j["host"] = where.repo->Host;
    j["url"] = where.repo->URL() + "/actions";
  }
  if (!where.Detail.empty()) j["detail"] = where.Detail;
  if (where.State == "ok") {
    // A branch that is absent means all branches, but one that is present and empty is refused,
    // since goodBranch wants at least one character.
    std::string branch = r.query.get("branch");
    if (r.query.has("branch") && !goodBranch(branch)) return fail(k.w, 400, "bad branch");
    int limit = 0;
    std::string lt = r.query.get("limit");
    // The whole text must be a number: "20x" counts as 0, and so does an absent limit.
    // Actions::Runs turns 0 into its default of 30.
    if (auto [e, ec] = std::from_chars(lt.data(), lt.data() + lt.size(), limit);
        ec != std::errc() || e != lt.data() + lt.size())
      limit = 0;
    auto runs = k.o.Actions->Runs(k.ctx, branch, limit, where);
    if (!runs) return ghError(k.w, runs.error());
    Json list = Json::array();
    for (const auto& run : *runs) list.push_back(to_json(run));
    j["runs"] = std::move(list);
  }
  answer(k.w, 200, sorted(j));
}

// Also works from locate, leaving it to Board to deal with a repository that is not usable.
void board(const Work& k) {
  auto where = locate(k);
  if (!where) return;
  auto [b, err] = k.o.Actions->Board(k.ctx, *where);
  if (err) return ghError(k.w, *err);
  answer(k.w, 200, to_json(b));
}

void openJob(const Work& k) {
  auto found = readable(k);
  if (!found) return;
  const Where& where = *found;
  const ServiceOptions& o = k.o;
  const Asked& a = k.a;
  ResponseWriter& w = k.w;
  // Checked before anything is started, since both numbers end up in calls to gh and in the
  // window's command.
  if (a.run < 1 || a.job < 1) return fail(w, 400, "bad run or job");
  if (!o.Open) return fail(w, 409, "this multiplexer cannot open windows", "no-mux");
  // Reading the whole run shows that the job belongs to it and gives the names for the window's
  // title.
  auto detail = o.Actions->Detail(k.ctx, a.run, where);
  if (!detail) return ghError(w, detail.error());
  auto job = std::find_if(detail->Jobs.begin(), detail->Jobs.end(), [&](const actions::Job& j) { return j.ID == a.job; });
  if (job == detail->Jobs.end()) return fail(w, 404, "no such job in that run");
  std::string program = o.Program;
  if (program.empty()) {
    auto own = own_program();
    if (!own) return fail(w, 500, own.error().message());
    program = *own;
  }
  OpenWindow ow;
  ow.Pane = a.pane;
  ow.Name = WindowName(label(detail->run), job->Name);
  ow.Key = std::to_string(a.job);
  ow.Dir = where.Root;
  // The shell gets the program as $0 and the rest as "$@", so no argument needs quoting inside the
  // script. When the log ends, exec replaces the shell with a login shell, which keeps the window
  // open with the log still in view.
  ow.Argv = {"/bin/sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-/bin/sh}\" -l", program, "ci", "log", "--follow",
             "--job", std::to_string(a.job), "-R", where.repo->Arg()};
  auto opened = o.Open(k.ctx, ow);
  if (!opened) {
    const std::string& m = opened.error().message();
    // These two messages mean the same as a missing Open, so the client gets the same state for
    // both; other errors are 500.
    if (m == "no multiplexer" || m == "no tmux") return fail(w, 409, "this multiplexer cannot open windows", "no-mux");
    return fail(w, 500, m);
  }
  answer(w, 200, Json{{"name", opened->Name}, {"session", opened->Session}, {"window", opened->Window}});
}

void failedLog(const Work& k) {
  auto where = readable(k);
  if (!where) return;
  auto id = runID(k);
  if (!id) return;
  int64_t job = 0;
  // An absent job leaves 0, which FailedLog takes as the whole run; one that is present but
  // malformed is refused and not ignored.
  if (k.r.query.has("job")) {
    auto j = queryID(k.r.query.get("job"));
    if (!j) return fail(k.w, 400, "bad job");
    job = *j;
  }
  auto log = k.o.Actions->FailedLog(k.ctx, *id, job, *where);
  if (!log) {
    // Tested before ghError, which would turn this ordinary state into a 502.
    if (log.error().is(StillInProgress())) return fail(k.w, 409, "the run is still in progress", "in-progress");
    return ghError(k.w, log.error());
  }
  Json lines = Json::array();
  for (const auto& l : log->first) lines.push_back(to_json(l));
  answer(k.w, 200, Json{{"id", *id}, {"lines", std::move(lines)}, {"truncated", log->second}});
}

void run(const Work& k) {
  auto where = readable(k);
  if (!where) return;
  auto id = runID(k);
  if (!id) return;
  // Detail makes two calls to gh, one for the run and one for its jobs, and both share this
  // request's time limit.
  auto d = k.o.Actions->Detail(k.ctx, *id, *where);
  if (!d) return ghError(k.w, d.error());
  answer(k.w, 200, Json{{"repo", where->repo->Slug()}, {"run", to_json(*d)}});
}

void rerun(const Work& k) {
  auto where = readable(k);
  if (!where) return;
  auto id = runID(k);
  if (!id) return;
  // failed comes from the body and limits the rerun to failed jobs; left at false, the whole run
  // starts again. Success also clears the cached lists, so the next list is fresh.
  auto done = k.o.Actions->Rerun(k.ctx, *id, k.a.failed, *where);
  if (!done) return ghError(k.w, done.error());
  answer(k.w, 200, Json{{"ok", true}});
}

void cancel(const Work& k) {
  auto where = readable(k);
  if (!where) return;
  auto id = runID(k);
  if (!id) return;
  auto done = k.o.Actions->Cancel(k.ctx, *id, *where);
  if (!done) return ghError(k.w, done.error());
  answer(k.w, 200, Json{{"ok", true}});
}

}  // namespace

Service::Service(ServiceOptions o) : o_(std::move(o)) {
  // Without an Actions from the caller the service makes its own, so the work functions can use
  // the pointer unchecked.
  if (!o_.Actions) o_.Actions = std::make_shared<actions::Actions>();
}

void Service::routes(httpd::Table& t) {
  struct Entry {
    const char* method;
    const char* path;
    const char* name;
    WorkFn work;
  } entries[] = {
      {"GET", "/api/actions", "runs", runs},           {"GET", "/api/actions/run", "run", run},
      {"GET", "/api/actions/log", "failedLog", failedLog}, {"GET", "/api/actions/board", "board", board},
      {"GET", "/api/actions/boards", "boards", boards}, {"POST", "/api/actions/open", "openJob", openJob},
      {"POST", "/api/actions/rerun", "rerun", rerun},  {"POST", "/api/actions/cancel", "cancel", cancel},
  };
  // The handler copies e.work, because entries is gone once routes returns. It also holds this, so
  // the service must outlive the table.
  for (const auto& e : entries)
    t.add(httpd::refusing(
        httpd::with(httpd::exact("actions", e.method, e.path, e.name,
                                 [this, work = e.work](ResponseWriter& w, Request& r) { return onLane(w, r, work); }),
                    {.jsonRefusal = true}),
        [](ResponseWriter& w) { fail(w, 405, "method not allowed"); }));
}

bool Service::onLane(ResponseWriter& w, Request& r, void (*work)(const LaneWork&)) {
  // Every path returns true, since the request has either been answered or been handed to the
  // lane.
  if (!o_.PaneCwd) return fail(w, 404, "this multiplexer has no panes"), true;
  const bool post = r.method == "POST";
  Asked a;
  if (post) {
    auto body = readBody(r.body);
    if (!body) return fail(w, 400, "bad body"), true;
    a = *body;
  } else {
    a.pane = r.query.get("pane");
    a.root = r.query.get("root");
    a.remote = r.query.get("remote");
  }
  static const RE2 paneRe("^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$");
  // Accepts a pane such as "%12", or "work:%12" with a prefix. A missing pane is empty and fails
  // here as well.
  if (!RE2::FullMatch(a.pane, paneRe)) return fail(w, 400, "bad pane"), true;

  // The client may go away: the work still ends within its own limit, which
  // counts from now, however long the request waits for the lane. gh and git
  // may take all of it: they run on the service's own threads, never on the
  // server's workers, and a request still queued at its limit is told so.
  const mux::Ctx ctx = mux::Ctx().with_timeout(kRequestLimit);
  auto late = [](ResponseWriter& lw) { fail(lw, 502, "timed out"); };
  // The lane waits two seconds longer than the context, 32 against 30, so work that runs into its
  // own limit can still write its answer before late does. The closure copies a and ctx and so
  // does not depend on this function's locals.
  lane_.serve(w, r, kRequestLimit + std::chrono::seconds(2),
              [this, ctx, a, late, work](ResponseWriter& lw, Request& lr) {
                // Time spent in the queue counts, so a request that reaches its turn too late is
                // answered before any program starts.
                if (ctx.done()) return late(lw);
                // Asked on the lane, within the limit, because finding the folder may itself take
                // time. A folder that is not an absolute path counts as no pane.
                auto cwd = o_.PaneCwd(ctx, a.pane);
                if (!cwd || !cwd->starts_with("/")) return fail(lw, 404, "no such pane");
                work(LaneWork{o_, lw, lr, a, ctx, *cwd});
              },
              late);
  return true;
}

}  // namespace kelm::actions
