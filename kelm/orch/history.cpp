/*
 * Turns the event logs of runs into two views: a time-ordered history with senders, recipients and
 * kept copies, and a map from document id to the workers it went to. HistoryOf merges the logs of
 * the runs it is given, cuts them to the limit, and only then works out names, sides and
 * objectives, so those come from the kept events alone. DocSends takes no run list and walks the
 * live and archived run folders instead.
 */
#include "kelm/orch/history.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "kelm/base/format.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

Json ToJSON(const Side& s) {
  Json j = Json::object();
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.pane.empty()) j["pane"] = s.pane;
  if (!s.machine.empty()) j["machine"] = s.machine;
  return j;
}

Json ToJSON(const HistoryEvent& h) {
  Json j = ToJSON(h.event);
  j["at"] = h.at;
  if (h.sender) j["sender"] = ToJSON(*h.sender);
  if (h.recipient) j["recipient"] = ToJSON(*h.recipient);
  if (!h.sent.empty()) j["sent"] = h.sent;
  return j;
}

// A machine written into the pane wins over the argument: "main-pc/%3" gives machine "main-pc" and
// pane "%3". A machine alone makes no side, so HistoryOf can still fall back on the event's "by".
std::optional<Side> side(const std::string& pane, const std::string& name, const std::string& machine) {
  if (pane.empty() && name.empty()) return std::nullopt;
  Side s{name, pane, machine};
  if (auto slash = pane.find('/'); slash != std::string::npos) {
    s.machine = pane.substr(0, slash);
    s.pane = pane.substr(slash + 1);
  }
  return s;
}

namespace {

// The base name of file when it lies in the "sent" folder of the event's own run.
std::string sentName(const Event& e) {
  // Compares path elements only and does not touch the disk: ".../r-0000000a/sent/x.md" gives
  // "x.md" for an event of r-0000000a and nothing for an event of another run.
  if (e.file.empty() || e.run.empty()) return {};
  std::filesystem::path p(e.file);
  auto folder = p.parent_path();
  if (folder.filename() != "sent" || folder.parent_path().filename() != e.run) return {};
  return p.filename().string();
}

}  // namespace

std::pair<std::vector<HistoryEvent>, RunFacts> HistoryOf(const std::vector<std::string>& runs, int limit) {
  std::vector<Event> all;
  for (auto& run : runs) {
    auto evs = ReadEvents(run);
    all.insert(all.end(), std::make_move_iterator(evs.begin()), std::make_move_iterator(evs.end()));
  }
  // Stable, so events with the same millisecond keep their log order.
  std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
  // Cut after the merge, so the limit counts over all runs together; 0 or a negative limit keeps
  // everything.
  if (limit > 0 && std::size_t(limit) < all.size()) all.erase(all.begin(), all.end() - limit);

  // The run is part of the key because a pane may bear another name in another run. Later events
  // overwrite earlier ones, so the last name seen is used for older events too.
  std::map<std::string, std::string> names;  // run + " " + pane → name
  for (auto& e : all) {
    if (!e.fromName.empty()) names[e.run + " " + e.from] = e.fromName;
    if (!e.toName.empty()) names[e.run + " " + e.to] = e.toName;
  }
  auto nameOf = [&](const std::string& run, const std::string& pane) {
    auto it = names.find(run + " " + pane);
    return it == names.end() ? std::string() : it->second;
  };

  std::vector<HistoryEvent> out;
  RunFacts facts;
  for (auto& e : all) {
    HistoryEvent h;
    h.event = e;
    if (e.kind == "delivered" && e.fromName.empty()) h.event.fromName = nameOf(e.run, e.from);
    h.at = rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(e.ts)));
    // The event has one machine field: for "done" and "idle" it tells where the sender is, for
    // other kinds where the recipient is.
    bool senderMachine = e.kind == "done" || e.kind == "idle";
    const Event& x = h.event;
    h.sender = side(x.from, x.fromName.empty() ? nameOf(x.run, x.from) : x.fromName, senderMachine ? x.machine : "");
    h.recipient = side(x.to, x.toName.empty() ? nameOf(x.run, x.to) : x.toName, senderMachine ? "" : x.machine);
    if (!h.sender && !x.by.empty()) {
      if (x.by == "app") h.sender = Side{"app", "", ""};
      else h.sender = Side{"", "", x.by};
    }
    h.sent = sentName(x);
    // Loaded once per run. A run whose record does not load still gets an entry, with an empty
    // objective.
    if (!facts.count(x.run)) {
      auto r = Load(x.run);
      facts[x.run] = {{"objective", r ? r->objective : std::string()}};
    }
    out.push_back(std::move(h));
  }
  return {std::move(out), std::move(facts)};
}

std::map<std::string, std::vector<docs::Sent>> DocSends() {
  std::vector<std::string> logs;
  for (const std::string& dir : {Dir(), Dir() + "/archive"}) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with("r-") && it->is_directory(ec)) names.push_back(n);
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (auto& n : names) logs.push_back(dir + "/" + n + "/events.jsonl");
  }
  std::map<std::string, std::vector<docs::Sent>> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (auto& path : logs) {
    for (auto& e : readEventsAt(path)) {
      if (e.kind != "send" || e.doc.empty() || !ValidRunID(e.run)) continue;
      std::string name = e.toName;
      // Without a name the pane is the label: "main-pc/%4" becomes "%4 on main-pc".
      if (name.empty()) {
        name = e.to;
        if (auto slash = name.find('/'); slash != std::string::npos)
          name = name.substr(slash + 1) + " on " + name.substr(0, slash);
      }
      if (name.empty()) continue;
      // Repeated sends of a document to one worker in one run count once; the same name in another
      // run is listed again.
      if (!seen.emplace(e.doc, e.run, name).second) continue;
      out[e.doc].push_back(docs::Sent{e.run, name});
    }
  }
  return out;
}

}  // namespace kelm::orch
