/*
 * Gives the orchestration code its access to tmux panes and serves HTTP endpoints on top of it.
 * Pane state lives in tmux user options: panes() lists them into a table through parsePanes, while
 * set() and tmuxOpt() write and read single ones. Failures travel as OpError, whose refusal
 * decides in writeError between a specific answer and a plain 500. routes() binds paths to
 * handlers, then lets the Membership and RemoteMembers objects that the Adopter owns add theirs.
 */
#include "kelm/orch/adopter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "kelm/base/format.hpp"
#include "kelm/mux/listing.hpp"
#include "kelm/orch/history.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/pick.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/remote_workers.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

namespace {

// The order is a contract with parsePanes, which splits each row into 10 fields and reads them by
// index. A new field means a new count there, and window_name has to stay last because it may
// contain tabs.
constexpr const char* paneFormat =
    "#{pane_id}\t#{session_name}\t#{@kelm-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-name}\t#{@kelm-adopted}\t"
    "#{window_index}\t#{@kelm-in-run}\t#{window_name}";

void methodNotAllowed(ResponseWriter& w) { orch::writeJSON(w, 405, Json{{"error", "method not allowed"}}); }

}  // namespace

Error refuse(ErrorKind kind, std::string reason, std::string msg) {
  return Error(kind, std::move(msg), std::move(reason));
}

// An error with a kind other than Other, or with a reason, is a refusal meant for the caller. A
// plain one leaves refusal empty, and writeError turns it into a 500.
OpError::OpError(Error e) : error(std::move(e)) {
  if (error.kind() != ErrorKind::Other || !error.reason().empty()) refusal = error;
}

// Only error gets the added text. The refusal stays as copied, so a wrapped refusal is still
// answered over HTTP with its original message and reason.
OpError OpError::wrap(std::string_view message) const {
  OpError out = *this;
  out.error = Error::wrap(message, error);
  return out;
}

std::optional<std::string> byCtx(const Context& c) { return c.by; }

PaneTable parsePanes(const std::string& out) {
  PaneTable t;
  // The last field, the window name, keeps its tabs.
  for (auto& f : mux::SplitRows(out, 10)) {
    // tmux lists a pane once for each session its window is linked into; the first row wins and
    // later ones are dropped.
    if (!ValidPaneID(f[0]) || t.count(f[0])) continue;
    Pane p;
    p.ID = f[0];
    p.Session = f[1];
    p.Run = f[2];
    p.Role = f[3];
    p.Parent = f[4];
    p.Name = f[5];
    p.Adopted = f[6];
    int64_t win = 0;
    // The whole field must be a number: "3" gives 3, while "3x" or an empty field gives 0.
    auto [ptr, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), win);
    p.Window = (ec == std::errc() && ptr == f[7].data() + f[7].size()) ? win : 0;
    p.InRun = f[8];
    p.WindowName = f[9];
    t.emplace(p.ID, std::move(p));
  }
  return t;
}

std::string NewKey() { return "k-" + random_hex(6); }

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}

void writeError(ResponseWriter& w, const OpError& e) {
  if (e.refusal) httpd::writeError(w, *e.refusal, {{"cache-control", "no-store"}});
  else orch::writeJSON(w, 500, Json{{"error", e.error.message()}});
}

Result<Json> decodeSmall(const Request& r) {
  std::string_view body(r.body);
  // A longer body is cut, not refused. It still parses if its first JSON value ends within 4096
  // bytes, and fails as a bad body if the cut falls inside that value.
  if (body.size() > 4096) body = body.substr(0, 4096);
  // Not strict: the parser stops after the first value and reads no further.
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> dom(out, false);
  bool ok = Json::sax_parse(body.begin(), body.end(), &dom, nlohmann::detail::input_format_t::json, false);
  if (!ok || out.is_discarded()) return fail("bad body");
  return out;
}

// Membership is handed *remote_, so remote_ must be declared before membership_ in the class:
// members are built in declaration order, not in the order written here.
Adopter::Adopter(AdoptOptions o)
    : o_(std::move(o)),
      remote_(std::make_unique<RemoteMembers>(*this)),
      membership_(std::make_unique<Membership>(*this, *remote_)) {}

Json Adopter::Info() const {
  Json out{{"orchEvents", 1}, {"worktrees", 2}};
  // On equal keys the later part wins, so a level from remote_ replaces one from membership_, and
  // either can replace the two set above.
  for (const Json& part : {membership_->levels(), remote_->levels()})
    for (auto& [k, v] : part.items()) out[k] = v;
  return out;
}

// Of the levels only "acceptRemote" moves, with its switch file: a level
// that starts to move must move the stamp too.
uint64_t Adopter::InfoStamp() const { return AcceptRemote() ? 1 : 0; }

std::optional<uint64_t> Adopter::InfoStampNow() const { return AcceptRemoteWrites(); }

// The Panes hook, if set, answers in place of tmux and is the only one to get fresh. panes() below
// goes to tmux each time.
Result<std::string> Adopter::polled(const mux::Ctx& ctx, const std::string& format,
                                   std::chrono::milliseconds fresh) const {
  if (o_.Panes) return o_.Panes(ctx, format, fresh);
  if (!o_.Tmux) return fail("no tmux");
  return o_.Tmux->Run(ctx, {"list-panes", "-a", "-F", format});
}

Result<PaneTable> Adopter::panes(const mux::Ctx& ctx) const {
  if (!o_.Tmux) return fail("no tmux");
  auto out = o_.Tmux->Run(ctx, {"list-panes", "-a", "-F", paneFormat});
  if (!out) return fail(out.error());
  return parsePanes(*out);
}

// Takes option and value in turn and runs one tmux command per pair. It stops at the first
// failure, and the pairs before it stay written. A last option without a value is ignored.
Result<> Adopter::set(const mux::Ctx& ctx, const std::string& pane, const std::vector<std::string>& pairs) const {
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Result<std::string> r = o_.Tmux ? o_.Tmux->Run(ctx, {"set-option", "-p", "-t", pane, pairs[i], pairs[i + 1]})
                                    : Result<std::string>(fail("no tmux"));
    if (!r) return fail(Error::wrap("set " + pairs[i] + " on " + pane, r.error()));
  }
  return {};
}

std::string Adopter::tmuxOpt(const mux::Ctx& ctx, const std::string& pane, const std::string& option) const {
  if (!o_.Tmux) return {};
  auto r = o_.Tmux->Run(ctx, {"show-options", "-pqv", "-t", pane, option});
  return r ? std::string(trim(*r)) : std::string();
}

void Adopter::routes(httpd::Table& t) {
  // The paths for this machine's owner alone: nobody else learns they exist.
  auto ownerOnly = [this](ResponseWriter& w, const Request& r) {
    // This answers a wrong method. A right one goes to the handler instead, so serveHistory and
    // serveDoc repeat the owner test.
    if (!owner(r)) return orch::writeJSON(w, 404, Json{{"error", "not found"}});
    methodNotAllowed(w);
  };
  auto add = [&](httpd::Route e) { t.add(httpd::refusing(std::move(e), ownerOnly)); };
  add(httpd::exact("orch", "GET", "/api/orch/history", KELM_HANDLER(Adopter::serveHistory)));
  add(httpd::exact("orch", "GET", "/api/orch/doc", KELM_HANDLER(Adopter::serveDoc)));
  // The inbox's listing comes first: a failing one answers even a wrong method.
  auto listingFirst = [this](ResponseWriter& w, const Request& r) {
    // On false inboxListing has already answered, and a second response must not follow.
    if (inboxListing(w, r)) methodNotAllowed(w);
  };
  t.add(httpd::refusing(httpd::exact("orch", "GET", "/api/orch/inbox", KELM_HANDLER(Adopter::serveInbox)), listingFirst));
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/inbox/ack", KELM_HANDLER(Adopter::serveAck)),
                        listingFirst));
  add(httpd::exact("orch", "POST", "/api/orch/reply", KELM_HANDLER(Adopter::serveReply)));
  t.add(httpd::refusing(httpd::exact("orch", "GET", "/api/orch/trees", KELM_HANDLER(Adopter::serveTrees)), methodNotAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "GET", "/api/orch/ask", KELM_HANDLER(Adopter::serveAskStage)),
                        methodNotAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/ask", KELM_HANDLER(Adopter::serveAsk)), methodNotAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "GET", "/api/orch/diff", "ServeChanges",
                                     [](ResponseWriter& w, Request& r) {
                                       ServeChanges(w, r);
                                       return true;
                                     }),
                        methodNotAllowed));
  t.add(httpd::refusing(
      httpd::exact("orch", "POST", "/api/orch/pick", "ServePick",
                   [this](ResponseWriter& w, Request& r) {
                     ServePick(
                         w, r, [this](const mux::Ctx& c, const std::string& pane) { return killPane(c, pane); },
                         [this](const mux::Ctx& c, const std::string& tree) { return askerOf(c, tree); });
                     return true;
                   }),
      methodNotAllowed));
  membership_->routes(t);
  remote_->routes(t);
}

void Adopter::serveHistory(ResponseWriter& w, Request& r) {
  if (!owner(r)) return orch::writeJSON(w, 404, Json{{"error", "not found"}});
  int limit = 50;
  if (std::string l = r.query.get("limit"); !l.empty()) {
    long long n = 0;
    // No limit means 50, "5000" becomes 1000, and "0" or "12x" is refused. A run of digits too
    // long for the type also becomes 1000, but a minus sign before it fails the digit test and is
    // refused.
    auto [ptr, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    bool whole = ec == std::errc() && ptr == l.data() + l.size();
    // A number too large for us is still a number from 1.
    if (ec == std::errc::result_out_of_range && l.find_first_not_of("0123456789") == std::string::npos)
      whole = true, n = 1000;
    if (!whole || n < 1) return orch::writeJSON(w, 400, Json{{"error", "limit: a number from 1"}});
    limit = int(std::min<long long>(n, 1000));
  }
  std::vector<std::string> runs;
  if (std::string run = r.query.get("run"); !run.empty()) {
    if (!ValidRunID(run)) return orch::writeJSON(w, 404, Json{{"error", "no such run"}});
    runs.push_back(run);
  } else {
    runs = RecentRuns(std::chrono::hours(24 * 30));
  }
  auto [events, facts] = HistoryOf(runs, limit);
  Json evs = Json::array();
  for (auto& h : events) {
    h.event.file.clear();  // paths of this machine stay here; the sent name remains
    evs.push_back(ToJSON(h));
  }
  Json runsJ = Json::object();
  for (auto& [id, m] : facts) {  // map order: keys sorted
    Json f = Json::object();
    for (auto& [k, v] : m) f[k] = v;
    runsJ[id] = std::move(f);
  }
  orch::writeJSON(w, 200, Json{{"events", std::move(evs)}, {"runs", std::move(runsJ)}});
}

void Adopter::serveDoc(ResponseWriter& w, Request& r) {
  if (!owner(r)) return orch::writeJSON(w, 404, Json{{"error", "not found"}});
  auto none = [&] { orch::writeJSON(w, 404, Json{{"error", "no such copy"}}); };
  std::string run = r.query.get("run"), file = r.query.get("file");
  // Keeps file to a single name inside SentDir. The failures from here on give the same 404, so
  // the answer does not tell which check failed.
  if (!ValidRunID(run) || file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
    return none();
  std::string dir = SentDir(run);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return none();
  bool listed = false;
  // The name must equal an entry exactly, even where the file system ignores case. A name with a
  // zero byte inside matches nothing, though open would cut it there.
  while (auto* e = ::readdir(d))
    if (file == e->d_name) listed = true;
  ::closedir(d);
  if (!listed) return none();
  // Opened without following a link, then checked on the open file itself,
  // so nothing can be swapped in between the look and the read.
  int fd = ::open((dir + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A symbolic link fails here because of O_NOFOLLOW. O_NONBLOCK keeps open from waiting on a FIFO
  // without a writer, which the file type test below then turns away.
  if (fd < 0) return none();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return none();
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The file is collected in memory before any header is sent, so an error halfway through can
    // still become a 404 instead of a cut-off document.
    if (n < 0) {
      ::close(fd);
      return none();
    }
    if (n == 0) break;
    data.append(buf, std::size_t(n));
  }
  ::close(fd);
  w.header().set("content-type", "text/markdown; charset=utf-8");
  w.header().set("cache-control", "no-store");
  w.write_header(200);
  w.write(data);
}

}  // namespace kelm::orch
