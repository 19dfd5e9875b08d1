/*
 * Works out the mail of a pane from the run logs alone: an event is owed until a later event
 * refers to it as taken, and taking it means appending such an event. owed judges one log, Inbox
 * joins the recent runs and keeps what the owner function assigns to the pane, and WaitMail polls
 * Inbox. Waiting marks are small files holding a process id, so other processes can see that a
 * pane's command is waiting. The HTTP handlers check the request first and then go through these
 * same functions.
 */
#include "kelm/orch/inbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/proc/proc.hpp"

namespace kelm::orch {

namespace {

constexpr auto week = std::chrono::hours(24 * 7);

// What the log says about one event, gathered under its id: taken removes it from the mail, typed
// means an unconfirmed delivery, points counts the "pointed" events and last is the latest of
// their times.
struct Mark {
  bool taken = false, typed = false;
  int64_t points = 0, last = 0;
};

bool mailKind(const std::string& k) {
  return k == "ask" || k == "reply" || k == "done" || k == "idle" || k == "send";
}

}  // namespace

Json ToJSON(const Mail& m) {
  Json j = ToJSON(m.event);
  j["pointed"] = m.pointed;
  if (m.pointedAt) j["pointedAt"] = m.pointedAt;
  if (m.typed) j["typed"] = true;
  return j;
}

std::vector<Mail> owed(const std::vector<Event>& events) {
  // The marks of the whole log are gathered before any mail is picked, so one pass over the events
  // is enough for each step.
  std::map<std::string, Mark> marks;
  for (const auto& e : events) {
    if (e.kind == "pointed") {
      Mark& m = marks[e.ref];
      ++m.points;
      // Takes the largest time, not the last one read: points at 10, 30 and 20 give 30.
      m.last = std::max(m.last, e.ts);
    } else if (e.kind == "delivered") {
      // An unconfirmed delivery leaves the mail owed and only flags it; any other delivery takes
      // it.
      if (e.why == "unconfirmed") marks[e.ref].typed = true;
      else marks[e.ref].taken = true;
    } else if (e.kind == "acked") {
      marks[e.ref].taken = true;
    }
  }
  std::vector<Mail> out;
  for (const auto& e : events) {
    // Marks find their mail by id, so an event without one could never be taken and would stay
    // owed for good.
    if (!mailKind(e.kind) || e.id.empty()) continue;
    // A send counts only when flagged as owed and addressed to a pane without a machine: a machine
    // field or a target such as "pc/%3" rules it out.
    if (e.kind == "send" && (!e.owed || !e.machine.empty() || e.to.empty() || e.to.find('/') != std::string::npos))
      continue;
    Mark m;
    if (auto it = marks.find(e.id); it != marks.end()) m = it->second;
    if (m.taken) continue;
    out.push_back({e, m.points, m.last, m.typed});
  }
  return out;
}

std::vector<Mail> Inbox(const std::string& pane, const OwnerFn& owner) {
  std::vector<Mail> out;
  for (const auto& run : RecentRuns(week))
    for (auto& m : owed(ReadEvents(run)))
      if (owner(m.event) == pane) out.push_back(std::move(m));
  // Runs are read one after another, so their mail has to be merged by time; equal times keep the
  // order read.
  std::stable_sort(out.begin(), out.end(), [](const Mail& a, const Mail& b) { return a.event.ts < b.event.ts; });
  return out;
}

std::vector<std::string> Ack(const std::string& pane, const std::vector<Mail>& mails) {
  std::vector<std::string> ids;
  for (const auto& m : mails) {
    Event e;
    e.kind = "acked";
    // Must be the mail's own run, because owed matches marks only within one log.
    e.run = m.event.run;
    e.ref = m.event.id;
    e.from = pane;
    // A failed append leaves the id out of the result and that mail owed; the remaining mails are
    // still tried.
    if (AppendEvent(std::move(e))) ids.push_back(m.event.id);
  }
  return ids;
}

std::string waitingFile(const std::string& pane) {
  std::string name;
  // Keeps the name a single path element: "main-pc/%3" becomes "main-pc_p3".
  for (char c : pane) name.push_back(c == '%' ? 'p' : (c == '/' || c == ':') ? '_' : c);
  return Dir() + "/waiting/" + name;
}

// Best effort: if the mark cannot be written the caller is not told and still gets a function to
// call. The caller has to call it when done, as nothing else here removes the file.
std::function<void()> Waiting(const std::string& pane) {
  std::string path = waitingFile(pane);
  if (makePrivateDir(Dir() + "/waiting")) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)writeAll(fd, std::to_string(::getpid()));
      ::close(fd);
    }
  }
  return [path] { ::unlink(path.c_str()); };
}

bool IsWaiting(const std::string& pane) {
  std::ifstream f(waitingFile(pane));
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s(trim(ss.str()));
  long long pid = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // The whole trimmed text must be one positive number that fits an int, so "0", "-4" and "text"
  // mean not waiting.
  if (ec != std::errc() || ptr != s.data() + s.size() || pid <= 0 || pid > 0x7fffffff) return false;
  // A mark left behind by a process that has ended does not count.
  return proc::Probe(int(pid)) == proc::kAlive;
}

std::vector<Mail> WaitMail(const std::string& pane, const OwnerFn& owner,
                           std::chrono::system_clock::time_point deadline, std::chrono::milliseconds interval) {
  // Looks before checking the deadline, so a deadline already past still gets one look. The mail
  // is returned without being acked, and the sleep is not shortened to fit the deadline.
  for (;;) {
    auto mail = Inbox(pane, owner);
    if (!mail.empty()) return mail;
    if (std::chrono::system_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(interval);
  }
}

// --- the HTTP paths ---------------------------------------------------------

std::optional<std::string> Adopter::inboxListing(ResponseWriter& w, const Request& r) {
  // An empty result means the error answer is already written; the caller must return without
  // writing another.
  if (!owner(r)) return orch::writeJSON(w, 404, Json{{"error", "not found"}}), std::nullopt;
  // The time limit keeps a stalled tmux from holding the request; having no runner at all is
  // answered like a failed listing.
  Result<std::string> listing = o_.Tmux ? o_.Tmux->Run(mux::Ctx().with_timeout(std::chrono::seconds(10)),
                                                  {"list-panes", "-a", "-F", mailPaneFormat})
                                        : Result<std::string>(fail("no tmux"));
  if (!listing) return orch::writeJSON(w, 500, Json{{"error", listing.error().message()}}), std::nullopt;
  return *listing;
}

void Adopter::serveInbox(ResponseWriter& w, Request& r) {
  auto listing = inboxListing(w, r);
  if (!listing) return;
  OwnerFn ownerOf = OwnerFrom(*listing, o_.State);
  std::string pane = r.query.get("pane");
  if (!ValidPaneID(pane)) return orch::writeJSON(w, 400, Json{{"error", "pane is %N"}});
  Json mail = Json::array();
  for (auto& m : Inbox(pane, ownerOf)) mail.push_back(ToJSON(m));
  orch::writeJSON(w, 200, Json{{"mail", std::move(mail)}, {"pane", pane}});
}

bool Adopter::serveAck(ResponseWriter& w, Request& r) {
  auto listing = inboxListing(w, r);
  if (!listing) return true;
  OwnerFn ownerOf = OwnerFrom(*listing, o_.State);
  auto bad = [&] {
    orch::writeJSON(w, 400, Json{{"error", R"({"pane":"%N","ids":[…]} or {"pane":"%N","all":true})"}});
    return true;
  };
  auto body = decodeSmall(r);
  if (!body || !body->is_object()) return bad();
  std::string pane;
  std::vector<std::string> ids;
  bool all = false;
  auto& b = *body;
  // For the three keys, a missing or null value counts as not given, while a wrong type refuses
  // the whole request before anything is acked.
  if (auto it = b.find("pane"); it != b.end() && !it->is_null()) {
    if (!it->is_string()) return bad();
    pane = it->get<std::string>();
  }
  if (auto it = b.find("ids"); it != b.end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (auto& id : *it) {
      if (!id.is_string()) return bad();
      ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = b.find("all"); it != b.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad();
    all = it->get<bool>();
  }
  // A pane alone is refused, so taking everything has to be asked for with "all":true, which also
  // overrides any ids.
  if (!ValidPaneID(pane) || (!all && ids.empty())) return bad();
  std::vector<Mail> kept;
  // Ids are matched against the pane's present inbox. Unknown ones, ones already taken and ones
  // owed to other panes drop out without an error, and the answer lists only what was acked.
  for (auto& m : Inbox(pane, ownerOf))
    if (all || std::find(ids.begin(), ids.end(), m.event.id) != ids.end()) kept.push_back(std::move(m));
  Json acked = Json::array();
  for (auto& id : Ack(pane, kept)) acked.push_back(id);
  orch::writeJSON(w, 200, Json{{"acked", std::move(acked)}, {"ok", true}});
  return true;
}

void Adopter::serveReply(ResponseWriter& w, Request& r) {
  if (!owner(r)) return orch::writeJSON(w, 404, Json{{"error", "not found"}});
  auto body = decodeSmall(r);
  std::string id, text;
  bool ok = body && body->is_object();
  if (ok) {
    // False only for a wrong type; a missing or null key leaves the string empty, which the check
    // below refuses.
    auto str = [&](const char* k, std::string& out) {
      auto it = body->find(k);
      if (it == body->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    ok = str("id", id) && str("text", text);
  }
  if (!ok || id.empty() || trim(text).empty())
    return orch::writeJSON(w, 400, Json{{"error", R"({"id":"<question id>","text":"<answer>"})"}});
  // An id that is unknown or names another kind of event gives 404; a question that already has an
  // answer gives 409.
  auto q = FindEvent(id);
  if (!q || q->kind != "ask") return orch::writeJSON(w, 404, Json{{"error", "no such question"}});
  if (ReplyTo(*q)) return orch::writeJSON(w, 409, Json{{"error", "answered"}});
  auto a = Reply(*q, "", "", "app", text);
  if (!a) return orch::writeJSON(w, 500, Json{{"error", a.error().message()}});
  orch::writeJSON(w, 200, Json{{"ok", true}, {"id", a->id}, {"to", q->from}, {"waiting", IsWaiting(q->from)}});
}

}  // namespace kelm::orch
