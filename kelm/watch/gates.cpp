/*
 * Keeps the questions that agents in tmux panes put to a person, from asking to answer or
 * cancellation, and serves them over HTTP. A gate lives in gates_ under its id, and while open it
 * is normally shared with its pane's state, so both see one object. mu_ guards the table: save,
 * attach and leave take no lock themselves, while the other table methods lock it for short
 * stretches. The slow callbacks that tell the agent and file a document get copies and run with
 * mu_ released. Settling a gate saves the table first, then record() hands over settled gates that
 * have no document yet.
 */
#include "kelm/watch/gates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/base/format.hpp"
#include "kelm/base/record.hpp"
#include "kelm/watch/watcher.hpp"  // paneState, cleanText, newID

// A gate as the gate file and the wire carry it, in its keys' order; a key
// marked when_set is written only when it holds something.
template <>
struct kelm::record::Decl<kelm::watch::GateRef> {
  using S = kelm::watch::GateRef;
  static constexpr auto fields = std::tuple{field("id", &S::id),
                                            field("pane", &S::pane),
                                            field("title", &S::title),
                                            field("question", &S::question),
                                            field("options", &S::options),
                                            field("allowText", &S::allowText),
                                            field("createdAt", &S::createdAt),
                                            field("status", &S::status),
                                            field("answer", &S::answer, when_set),
                                            field("choice", &S::choice, when_set),
                                            field("answeredAt", &S::answeredAt, when_set),
                                            field("told", &S::told, when_set),
                                            field("seq", &S::seq),
                                            field("session", &S::session, when_set),
                                            field("window", &S::window, when_set),
                                            field("windowName", &S::windowName, when_set),
                                            field("paneIndex", &S::paneIndex, when_set),
                                            field("agent", &S::agent, when_set),
                                            field("cancelReason", &S::cancelReason, when_set),
                                            field("recorded", &S::recorded, when_set),
                                            field("recordError", &S::recordError, when_set)};
};

namespace kelm::watch {

namespace {

// In bytes. serveOpen treats a larger body as an empty one, which does not parse, so the caller
// gets a 400.
constexpr std::size_t kGateBodyLimit = 65536;

// A gate's state changes with each answer or cancellation, so no reply may be served from a cache.
void reply(httpd::ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}

// Start of the foreground program of a terminal, Unix ms; 0 when unknown.
int64_t programStartMs(const std::string& tty) {
  // Scans /proc for processes whose controlling terminal has this device number and whose process
  // group is the terminal's foreground group.
  struct stat st {};
  if (tty.empty() || ::stat(tty.c_str(), &st) != 0) return 0;
  // Boot time from the uptime, to the hundredth of a second (btime is whole
  // seconds, too coarse to order a program against a gate).
  double up = 0;
  if (std::ifstream f("/proc/uptime"); !(f >> up)) return 0;
  // Boot time is now less the uptime: at 1700000100000 ms with 100.25 s of uptime it is
  // 1699999999750.
  const int64_t bootMs = unix_millis(std::chrono::system_clock::now()) - int64_t(up * 1000);
  // Start times in /proc count clock ticks since boot; at 100 ticks a second, 250 ticks are 2500
  // ms.
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  // leader is the start of the process whose pid is the group's id; any is the first other member
  // found, used when the leader has already exited, as the first command of a pipeline may.
  int64_t leader = 0, any = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one: in "12 (a) b) S 1" the rest begins at S.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> fld;
    std::string x;
    while (in >> x) fld.push_back(x);
    // After the name: state ppid pgrp session tty_nr tpgid ... starttime (field 22).
    if (fld.size() < 20) continue;
    // fld[0] is field 3 of the line, so field n is fld[n - 3]: pgrp is field 5, tty_nr 7, tpgid 8,
    // and starttime, field 22, is fld[19]. Hence the minimum of 20 entries.
    long long pgrp = std::atoll(fld[2].c_str()), ttyNr = std::atoll(fld[4].c_str()),
              tpgid = std::atoll(fld[5].c_str());
    if (ttyNr != (long long)st.st_rdev || pgrp != tpgid) continue;
    int64_t start = bootMs + std::atoll(fld[19].c_str()) * 1000 / hz;
    if (std::atoll(name.c_str()) == pgrp) leader = start;
    else if (!any) any = start;
  }
  return leader ? leader : any;
}

// Takes seconds east of UTC: 5400 gives +0130 and -12600 gives -0330. The modulo keeps the hours
// below 100, so they fit two digits.
std::string hhmm(int offset) {
  char b[24];
  int a = std::abs(offset) / 60 % (100 * 60);
  std::snprintf(b, sizeof b, "%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
  return b;
}

// Adds the offset before a UTC conversion, so the fields read as local time there without
// consulting the process's own time zone. Fractions of a second are dropped.
std::tm shifted(int64_t unixMs, int offset) {
  std::time_t t = std::time_t(unixMs / 1000 + offset);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// Time 0 with offset 3600 gives "1970-01-01 01:00:00 +0100".
std::string when(int64_t unixMs, int offset) {
  std::tm tm = shifted(unixMs, offset);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(b) + " " + hhmm(offset);
}

// A bare | would end the Markdown table cell early, so "a|b" becomes "a\|b".
std::string cell(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += "\\|";
    else out.push_back(c);
  }
  return out;
}

// Asks for the offset at that moment, not the present one, so a summer date read in winter keeps
// its summer offset.
int localOffset(int64_t unixMs) {
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return int(tm.tm_gmtoff);
}

}  // namespace

// A gate without options carries null, not an empty array; gateFromJSON turns that null back into
// noOptions.
void to_json(Json& j, const GateRef& g) {
  j = record::write(g);
  if (g.noOptions) j["options"] = nullptr;
}

// Options are read by hand because null or a missing key has a meaning of its own here, and
// entries that are not strings are dropped one by one.
std::optional<GateRef> gateFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  GateRef g;
  // A value of another kind is passed over, not the gate: a stored gate is
  // kept as far as it reads.
  record::read_each(j, g, {"options"});
  // The least a gate needs: the id is its key in the table, and the status decides whether it can
  // still be answered.
  if (!validID(g.id) || g.status.empty()) return std::nullopt;
  if (auto it = j.find("options"); it != j.end() && it->is_array()) {
    for (const auto& o : *it)
      if (o.is_string()) g.options.push_back(o.get<std::string>());
  } else {
    g.noOptions = true;
  }
  return g;
}

// Builds for example "session main, window 2 logs, pane 1 (%5) · claude", leaving out what is
// unknown; the pane id is there in any case.
std::string where(const GateRef& g) {
  std::vector<std::string> parts;
  if (!g.session.empty()) parts.push_back("session " + g.session);
  if (g.window)
    parts.push_back("window " + std::to_string(*g.window) + (g.windowName.empty() ? "" : " " + g.windowName));
  else if (!g.windowName.empty())
    parts.push_back("window " + g.windowName);
  parts.push_back((g.paneIndex ? "pane " + std::to_string(*g.paneIndex) + " (" : "pane (") + g.pane + ")");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  if (!g.agent.empty()) out += " · " + g.agent;
  return out;
}

// Returns the file name and the Markdown text. The offset is asked for separately for each time,
// since asking and answering may fall on either side of a clock change. The name's time has no
// colons: "2026-01-02 030405 Decision.md".
std::pair<std::string, std::string> Note(const GateRef& g, const std::function<int(int64_t)>& offset) {
  std::string title(trim(g.title));
  if (title.empty()) title = "Decision";
  std::tm tm = shifted(g.createdAt, offset(g.createdAt));
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H%M%S", &tm);
  std::string name = std::string(b) + " " + title + ".md";
  std::string t = "# " + title + "\n\n" + std::string(trim(g.question)) + "\n\n| | |\n|---|---|\n";
  auto row = [&](const std::string& k, const std::string& v) { t += "| " + k + " | " + cell(v) + " |\n"; };
  row("Asked", when(g.createdAt, offset(g.createdAt)));
  row("Where", where(g));
  if (g.status == "answered") {
    row("Answered", when(g.answeredAt, offset(g.answeredAt)));
    if (!g.told.empty()) row("The agent", g.told);
  } else if (g.status == "cancelled") {
    row("Cancelled", g.cancelReason == "replaced" ? "replaced by a newer question from the same pane before anyone answered"
                                                  : "taken back before anyone answered");
  }
  row("Gate", "`" + g.id + "`");
  if (!g.options.empty()) {
    t += "\n## Options\n\n";
    // choice counts from 0 and the list from 1, so choice 1 marks the line "2." as chosen.
    for (std::size_t i = 0; i < g.options.size(); ++i)
      t += std::to_string(i + 1) + ". " +
           (g.choice && *g.choice == int(i) ? "**" + g.options[i] + "** (chosen)" : g.options[i]) + "\n";
    if (g.allowText) t += "\nA written answer was allowed too.\n";
  }
  t += "\n## Answer\n\n" + (g.status == "answered" ? g.answer + "\n" : std::string("None.\n"));
  return {name, t};
}

std::pair<std::string, std::string> Note(const GateRef& g) { return Note(g, localOffset); }

// The mutex belongs to the caller and must outlive the table; state the caller guards with it,
// such as the panes, is covered by the same lock.
GateTable::GateTable(std::mutex& lock, GatePanes& panes, Wiring w) : mu_(lock), panes_(panes), w_(std::move(w)) {}

// A missing or unreadable file leaves the table as it is. Loaded gates are not tied to a pane yet;
// attach does that.
void GateTable::load() {
  if (w_.file.empty()) return;
  auto j = read_json(w_.file);
  if (!j || !j->is_array()) return;
  std::lock_guard lk(mu_);
  for (const auto& e : *j)
    if (auto g = gateFromJSON(e)) {
      // Numbering goes on above the highest stored number: after loading 3 and 7, the next gate
      // gets 8.
      seq_ = std::max(seq_, g->seq);
      // The key is read before the gate is moved into the table.
      std::string id = g->id;
      gates_[id] = std::make_shared<GateRef>(std::move(*g));
    }
}

// answer() copies the callback under the same lock before calling it, so replacing it here does
// not disturb a call under way.
void GateTable::tellWith(std::function<std::string(const Json& gate)> tell) {
  std::lock_guard lk(mu_);
  w_.answered = std::move(tell);
}

// Call with mu_ held. The whole table is rewritten each time, so a write that fails is made up for
// by the next one that succeeds. Without a file name the gates live in memory only.
void GateTable::save() {
  if (w_.file.empty()) return;
  Json all = Json::array();
  for (const auto& [_, g] : gates_) all.push_back(Json(*g));
  std::filesystem::path p(w_.file);
  if (!make_dirs(p.parent_path().string(), 0700)) return;
  (void)write_file_atomic(w_.file, all.dump(), 0600);
}

// Ties a pane to its newest open gate. Reads the table without locking, so mu_ must be held by the
// caller.
void GateTable::attach(paneState& ps) {
  std::shared_ptr<GateRef> best;
  for (auto& [_, g] : gates_)
    if (g->status == "open" && g->pane == ps.pub.id && (!best || g->seq > best->seq)) best = g;
  if (!best) return;
  // A pane id comes back after a tmux restart: only the pane where the gate
  // was asked, running a program older than the gate, gets its decision.
  if (best->session != ps.pub.session) return;
  // An unknown start time counts as no match: the gate stays open in the table, but this pane does
  // not get it.
  int64_t started = programStartMs(ps.tty);
  if (started == 0 || started > best->createdAt) return;
  ps.gate = best;
}

// Common end of an answered or cancelled gate. The caller holds mu_ and has already set the new
// status, since save() writes what it finds. A pane that is gone is skipped, but the table is
// still saved.
void GateTable::leave(const std::shared_ptr<GateRef>& g, const std::string& reason) {
  if (auto* ps = panes_.find(g->pane)) {
    // The pane may show another gate by now, which must stay.
    if (ps->gate == g) ps->gate.reset();
    panes_.cleared(*ps, g->id, reason);
    panes_.publish(*ps);
  }
  save();
}

// Checks the input before taking the lock, then replaces the pane's open gate, makes room, stores
// the new gate and announces it. The returned gate is a copy.
Result<GateRef> GateTable::open(const std::string& pane, const std::string& title, const std::string& question,
                                bool allowText, const std::optional<std::vector<std::string>>& options) {
  std::string q(trim(cleanText(question)));
  if (q.empty()) return fail("a gate needs a question");
  std::vector<std::string> opts = options.value_or(std::vector<std::string>{});
  if (opts.empty() && !allowText) return fail("a gate needs options, or --text for a free answer");
  if (opts.size() > 9) return fail("at most nine options");
  for (auto& o : opts) {
    // Checked after cleaning, so an option made up only of blanks is refused too.
    o = cutText(trim(cleanText(o)), 200);
    if (o.empty()) return fail("an empty option");
  }
  GateRef g;
  {
    std::lock_guard lk(mu_);
    auto* found = panes_.find(pane);
    if (!found || found->pub.agent.empty()) return fail(pane + " is not an agent's pane kelm watches");
    auto& ps = *found;
    std::shared_ptr<GateRef> old;
    for (auto& [_, x] : gates_)
      if (x->status == "open" && x->pane == pane && (!old || x->seq > old->seq)) old = x;
    if (old) {
      // The replaced gate is changed in place; the save and publish at the end cover it together
      // with the new one, and record() then files it.
      old->status = "cancelled";
      old->cancelReason = "replaced";
      if (ps.gate == old) ps.gate.reset();
      panes_.cleared(ps, old->id, "replaced");
    }
    std::string t = cleanText(title);
    g.id = newID();
    g.pane = pane;
    g.title = t.empty() ? "Decision" : cutText(t, 120);
    g.question = cutText(q, 2000);
    g.options = opts;
    // An empty list counts as none given, so both go out as null.
    g.noOptions = !options || options->empty();
    g.allowText = allowText;
    g.createdAt = panes_.ms();
    g.status = "open";
    g.seq = ++seq_;
    g.session = ps.pub.session;
    // Without a session the window and pane numbers stay unset, and where() leaves them out.
    if (!ps.pub.session.empty()) {
      g.window = ps.pub.window;
      g.paneIndex = ps.pub.pane;
    }
    g.windowName = ps.pub.windowName;
    g.agent = ps.pub.agent;
    // Drops the settled gate with the lowest number, but where documents are kept only one already
    // filed. Open and unfiled gates stay, so the table can grow past 200.
    if (gates_.size() >= 200) {
      std::shared_ptr<GateRef> low;
      for (auto& [_, x] : gates_)
        if (x->status != "open" && (!x->recorded.empty() || !w_.settled) && (!low || x->seq < low->seq)) low = x;
      if (low) gates_.erase(low->id);
    }
    // Table and pane share this object, so a later change of status shows in both; g stays
    // separate and can be returned after the lock is released.
    auto sp = std::make_shared<GateRef>(g);
    gates_[g.id] = sp;
    ps.gate = sp;
    save();
    panes_.opened(ps);
    panes_.publish(ps);
  }
  // Outside the block above, because record() locks mu_ itself and a std::mutex cannot be locked
  // twice by one thread. A failure to file does not fail the opening.
  record();
  return g;
}

// Settles the gate under the lock, tells the agent without it, then locks again to note the
// outcome. Of two answers at once, the second finds the gate no longer open and gets a conflict.
Result<Json> GateTable::answer(const std::string& id, std::optional<int> choice,
                                       std::optional<std::string> text) {
  GateRef copy;
  std::function<std::string(const Json&)> tell;
  {
    std::lock_guard lk(mu_);
    auto it = gates_.find(id);
    if (it == gates_.end()) return fail(Error(ErrorKind::NotFound, "no such prompt"));
    auto& g = *it->second;
    if (g.status != "open") return fail(Error(ErrorKind::Conflict, "answered", g.status));
    std::vector<std::string> parts;
    if (choice) {
      // With three options 0 to 2 are valid; a gate without options takes no choice at all.
      if (*choice < 0 || *choice >= int(g.options.size())) return fail(Error(ErrorKind::BadInput, "bad answer"));
      parts.push_back(g.options[*choice]);
    }
    // Cleaned and bounded like a prompt's answer: it is stored, filed and typed.
    std::string t = text ? std::string(trim(cleanText(*text))) : "";
    if (!t.empty()) {
      // Text alone needs allowText, but beside a choice it is accepted as a remark. Text over the
      // limit is refused, not shortened; the byte count is compared first, then cutText must leave
      // the text unchanged.
      if ((!g.allowText && !choice) || t.size() > 4 * 4000 || cutText(t, 4000) != t)
        return fail(Error(ErrorKind::BadInput, "bad answer"));
      parts.push_back(t);
    }
    if (parts.empty()) return fail(Error(ErrorKind::BadInput, "bad answer"));
    g.choice = choice;
    // A choice "Yes" with the text "after lunch" is stored as "Yes — after lunch".
    g.answer = parts.size() == 2 ? parts[0] + " — " + parts[1] : parts[0];
    g.status = "answered";
    g.answeredAt = panes_.ms();
    // Attempts to save the answer before the agent is told, so it need not depend on how the
    // telling goes.
    leave(it->second, "answered-phone");
    copy = g;
    tell = w_.answered;
  }
  std::string told = tell ? tell(Json(copy)) : "no agent to tell";
  {
    std::lock_guard lk(mu_);
    // Looked up again, since the table may have changed while the lock was released.
    if (auto it = gates_.find(id); it != gates_.end()) it->second->told = told;
    save();
  }
  Json out{{"ok", true}, {"id", id}, {"answer", copy.answer}, {"told", told}};
  // Comes after told is stored, so the gate handed over here carries it. A failure is reported
  // beside ok, because the answer itself stands.
  if (w_.settled) {
    auto failed = record();
    if (auto f = failed.find(id); f != failed.end()) {
      out["recordError"] = f->second;
    } else {
      std::lock_guard lk(mu_);
      auto it = gates_.find(id);
      out["recorded"] = it != gates_.end() ? it->second->recorded : "";
    }
  }
  return out;
}

// Repeating it does no harm: a settled gate keeps its state, and an answered one comes back with
// ok and status "answered".
Result<Json> GateTable::cancel(const std::string& id) {
  std::string status;
  {
    std::lock_guard lk(mu_);
    auto it = gates_.find(id);
    if (it == gates_.end()) return fail(Error(ErrorKind::NotFound, "no such gate"));
    auto& g = *it->second;
    if (g.status == "open") {
      g.status = "cancelled";
      g.cancelReason = "cancelled";
      leave(it->second, "cancelled");
    }
    status = g.status;
  }
  Json out{{"ok", true}, {"id", id}, {"status", status}};
  if (w_.settled) {
    auto failed = record();
    if (auto f = failed.find(id); f != failed.end()) out["recordError"] = f->second;
  }
  return out;
}

// An empty pane selects all gates. The map is ordered by id, so the copies are sorted by number,
// newest first.
std::vector<GateRef> GateTable::list(const std::string& pane) {
  std::vector<GateRef> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, g] : gates_)
      if (pane.empty() || g->pane == pane) out.push_back(*g);
  }
  std::sort(out.begin(), out.end(), [](const GateRef& a, const GateRef& b) { return a.seq > b.seq; });
  return out;
}

bool GateTable::has(const std::string& id) {
  std::lock_guard lk(mu_);
  return gates_.contains(id);
}

// Files settled gates and returns the errors by gate id. Call without mu_ held, as it is locked in
// here several times.
std::map<std::string, std::string> GateTable::record() {
  std::map<std::string, std::string> failed;
  if (!w_.settled) return failed;
  // Held for the whole run, so a second run collects its gates only after the first has marked its
  // own, and none is filed by both. Taken before mu_, never while holding it.
  std::lock_guard rec(recording_);
  std::vector<GateRef> todo;
  {
    std::lock_guard lk(mu_);
    // Takes in earlier failures and gates loaded from the file, so each call is also a retry.
    for (const auto& [_, g] : gates_)
      if (g->status != "open" && g->recorded.empty()) todo.push_back(*g);
  }
  std::sort(todo.begin(), todo.end(), [](const GateRef& a, const GateRef& b) { return a.seq < b.seq; });
  for (const auto& g : todo) {
    auto r = w_.settled(Json(g));
    // An empty result must count as an error: an empty recorded field means not filed yet.
    std::string err = !r ? r.error().message() : r->empty() ? "no document came back" : "";
    std::lock_guard lk(mu_);
    if (auto it = gates_.find(g.id); it != gates_.end()) {
      if (!err.empty()) {
        it->second->recordError = err;
      } else {
        it->second->recorded = *r;
        it->second->recordError.clear();
      }
    }
    if (!err.empty()) failed[g.id] = err;
  }
  if (!todo.empty()) {
    std::lock_guard lk(mu_);
    save();
  }
  if (!failed.empty() && w_.logf)
    w_.logf("  kelm gate: " + std::to_string(failed.size()) + " settled gates not kept as documents yet (" +
            failed.begin()->first + ": " + failed.begin()->second + ")");
  return failed;
}

namespace {

// Group 1 is the id, 24 lowercase hex digits; group 2 is "/cancel" or empty. The pattern is
// compiled once, on first use.
const RE2& gatePath() {
  static const RE2 re("^/api/gates/([0-9a-f]{24})(/cancel)?$");
  return re;
}

void gateNotAllowed(httpd::ResponseWriter& w) { reply(w, 405, Json{{"error", "method not allowed"}}); }

}  // namespace

void GateTable::routes(httpd::Table& t) {
  t.add(httpd::refusing(httpd::exact("watch", "GET", "/api/gates", KELM_HANDLER(GateTable::serveList)), gateNotAllowed));
  t.add(httpd::refusing(httpd::exact("watch", "POST", "/api/gates", KELM_HANDLER(GateTable::serveOpen)), gateNotAllowed));
  // An id path the pattern does not take is not the table's.
  auto idRefusal = [](httpd::ResponseWriter& w, const httpd::Request& r) {
    if (!RE2::FullMatch(r.path, gatePath())) return false;
    gateNotAllowed(w);
    return true;
  };
  httpd::Route cancel = httpd::prefix("watch", "POST", "/api/gates/", KELM_HANDLER(GateTable::serveCancel));
  cancel.suffix = "/cancel";
  cancel.refuse = idRefusal;
  t.add(std::move(cancel));
  httpd::Route gate = httpd::prefix("watch", "GET", "/api/gates/", KELM_HANDLER(GateTable::serveGate));
  gate.refuse = idRefusal;
  t.add(std::move(gate));
}

// An empty list goes out as null, not as an empty array.
void GateTable::serveList(httpd::ResponseWriter& w, httpd::Request& r) {
  auto gs = this->list(std::string(r.query.get("pane")));
  reply(w, 200, Json{{"gates", gs.empty() ? Json(nullptr) : Json(gs)}});
}

void GateTable::serveOpen(httpd::ResponseWriter& w, httpd::Request& r) {
  // Cloudflare adds this header to requests it forwards, so its presence marks a request from
  // outside even when r.owner is set.
  if (!r.owner || r.header.has("cf-connecting-ip")) return reply(w, 403, Json{{"error", "local only"}});
  auto j = parse_json(r.body.size() > kGateBodyLimit ? std::string_view() : std::string_view(r.body));
  if (!j || !j->is_object()) return reply(w, 400, Json{{"error", "bad gate"}});
  const Json& b = *j;
  std::string pane, title, question;
  bool allow = false;
  std::optional<std::vector<std::string>> options;
  // Cleared by a value of the wrong type; null counts as absent. Missing fields keep their
  // defaults, and open() judges whether they will do.
  bool ok = true;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = b.find(k); it != b.end() && !it->is_null()) {
      if (!it->is_string()) ok = false;
      else out = it->get<std::string>();
    }
  };
  text("pane", pane);
  text("title", title);
  text("question", question);
  if (auto it = b.find("allowText"); it != b.end() && !it->is_null()) {
    if (!it->is_boolean()) ok = false;
    else allow = it->get<bool>();
  }
  if (auto it = b.find("options"); it != b.end() && !it->is_null()) {
    if (!it->is_array()) ok = false;
    else {
      options.emplace();
      for (const auto& o : *it) {
        if (!o.is_string()) ok = false;
        else options->push_back(o.get<std::string>());
      }
    }
  }
  if (!ok) return reply(w, 400, Json{{"error", "bad gate"}});
  auto g = open(pane, title, question, allow, options);
  if (!g) return reply(w, 400, Json{{"error", g.error().message()}});
  reply(w, 200, Json(*g));
}

// False says the path is not a gate's and nothing was written; true says the reply is done, errors
// included.
bool GateTable::serveCancel(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id, cancel;
  if (!RE2::FullMatch(r.path, gatePath(), &id, &cancel)) return false;
  httpd::writeResult(w, this->cancel(id), {{"cache-control", "no-store"}});
  return true;
}

bool GateTable::serveGate(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id, cancel;
  if (!RE2::FullMatch(r.path, gatePath(), &id, &cancel) || !cancel.empty()) return false;
  std::optional<GateRef> found;
  {
    // Copied under the lock, so the reply is written without holding it.
    std::lock_guard lk(mu_);
    if (auto it = gates_.find(id); it != gates_.end()) found = *it->second;
  }
  if (!found) reply(w, 404, Json{{"error", "no such gate"}});
  else reply(w, 200, Json(*found));
  return true;
}

}  // namespace kelm::watch
