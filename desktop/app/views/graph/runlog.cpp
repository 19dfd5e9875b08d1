/*
 * Turns run events into the short texts, links and notices that a run's log shows. Names gathered
 * from the whole event list by collect_pane_names are meant for the label functions, which fall
 * back to raw keys when a name is unknown. Times are passed in as milliseconds along with the
 * current time, so nothing here reads the clock, though the results depend on the local time zone.
 * The functions keep no state between calls.
 */
#include "desktop/app/views/graph/runlog.hpp"

#include <fmt/format.h>

#include <ctime>

namespace varlith::runlog {

namespace {

// The instant in local time; none when it has none (out of time_t's or the
// C library's range).
std::optional<std::tm> local_of(std::int64_t ms) {
  // Rounds down rather than toward zero, so instants before 1970 land in the right second: -1 ms
  // gives 0 - 1 = -1, while -1000 ms has no remainder and stays -1.
  std::int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  auto t = static_cast<std::time_t>(s);
  // The round trip catches a time_t too narrow for the value.
  if (static_cast<std::int64_t>(t) != s) return std::nullopt;
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

bool same_day(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// The C library's month names follow the locale; these never do.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Gives 14:05:09 for an event of the current local day and 03-07 14:05 for another day, without a
// year. An instant that can't be converted gives an empty string.
std::string format_event_time(std::int64_t at_ms, std::int64_t now_ms) {
  auto at = local_of(at_ms), now = local_of(now_ms);
  if (!at || !now) return "";
  if (same_day(*at, *now)) return fmt::format("{:02}:{:02}:{:02}", at->tm_hour, at->tm_min, at->tm_sec);
  return fmt::format("{:02}-{:02} {:02}:{:02}", at->tm_mon + 1, at->tm_mday, at->tm_hour, at->tm_min);
}

// Zero or less counts as no reset time and gives an empty string, which event_detail uses to leave
// out the "until" part.
std::string format_reset_time(std::int64_t at_ms, std::int64_t now_ms) {
  if (at_ms <= 0) return "";
  auto at = local_of(at_ms), now = local_of(now_ms);
  if (!at || !now) return "";
  if (same_day(*at, *now)) return fmt::format("{:02}:{:02}", at->tm_hour, at->tm_min);
  return fmt::format("{} {} {:02}:{:02}", kMonths[at->tm_mon], at->tm_mday, at->tm_hour, at->tm_min);
}

std::string display_name_or(const std::string& key, const Names& names) {
  auto it = names.find(key);
  return it != names.end() ? it->second : key;
}

// The given name wins, then the known name of the pane, then the pane key without its machine
// prefix. A prefix in the key overrides the machine argument: with no names known, "m1/p3" gives
// "p3 · m1" whatever machine was passed.
std::string party_label(const std::string& pane, const std::string& name, const std::optional<std::string>& machine,
                        const Names& pane_names, const Names& machine_names) {
  std::string shown = name;
  // Looked up by the full key, prefix included, so this has to use pane and not bare.
  if (shown.empty())
    if (auto it = pane_names.find(pane); it != pane_names.end()) shown = it->second;
  std::optional<std::string> on = machine;
  std::string bare = pane;
  if (auto slash = pane.find('/'); slash != std::string::npos) {
    on = pane.substr(0, slash);
    bare = pane.substr(slash + 1);
  }
  if (shown.empty()) shown = bare;
  if (on && !on->empty()) return fmt::format("{} · {}", shown, display_name_or(*on, machine_names));
  return shown;
}

std::string handoff_label(const OrchEvent& e, const Names& pane_names, const Names& machine_names) {
  std::string to;
  if (!e.to.empty() || !e.toName.empty()) {
    // The event's machine is added only when neither side carries a prefix. From "p1" to "p2" on
    // "m2" shows the receiver as "p2 · m2"; from "m1/p1" it shows just "p2".
    bool qualified = e.to.find('/') != std::string::npos || e.from.find('/') != std::string::npos;
    to = party_label(e.to, e.toName, qualified ? std::nullopt : std::optional<std::string>(e.machine), pane_names,
                     machine_names);
  } else if (e.recipient) {
    const auto& r = *e.recipient;
    if (!r.name.empty() || !r.pane.empty()) to = party_label(r.pane, r.name, r.machine, pane_names, machine_names);
    else if (!r.machine.empty()) to = display_name_or(r.machine, machine_names);
  }
  // The sender record goes before the plain from fields, the reverse of the receiving side above.
  // With neither, the label falls back to by.
  std::string from;
  if (e.sender && (!e.sender->name.empty() || !e.sender->pane.empty()))
    from = party_label(e.sender->pane, e.sender->name, e.sender->machine, pane_names, machine_names);
  else if (e.sender && !e.sender->machine.empty())
    from = display_name_or(e.sender->machine, machine_names);
  else if (!e.from.empty() || !e.fromName.empty())
    from = party_label(e.from, e.fromName, std::nullopt, pane_names, machine_names);
  else if (e.by.empty())
    from = "kelm";
  else if (e.by == "app")
    from = "app";
  else
    from = display_name_or(e.by, machine_names);
  return to.empty() ? from : fmt::format("{} → {}", from, to);
}

// For an idle event, a stop reason other than the three tested, an empty one included, reads as a
// turn that simply ended.
std::string event_detail(const OrchEvent& e, std::int64_t now_ms) {
  if (e.kind == "idle") {
    if (e.stopReason == "error") return "stopped on an error";
    if (e.stopReason == "cancelled") return "was interrupted at its pane";
    if (e.stopReason == "_limit") {
      auto until = format_reset_time(e.resetsAt, now_ms);
      return until.empty() ? "stopped at its usage limit" : "stopped at its usage limit until " + until;
    }
    return "ended its turn without kelm worker done";
  }
  if (e.kind == "delivered") return e.text;
  return e.title;
}

std::string event_kind_label(const OrchEvent& e) {
  if (e.kind == "delivered") return "told";
  // Only an explicit false earns the cross; an unset ok leaves the kind plain.
  if (e.ok && !*e.ok) return e.kind + " ✗";
  return e.kind;
}

EventLink event_link(const OrchEvent& e) {
  if (e.kind == "delivered") {
    if (e.text.empty()) return link::Nothing{};
    return link::TypedLine{};
  }
  // A file takes precedence over a sent item. A document takes precedence over both but carries
  // the chosen target along, so neither link is lost.
  std::optional<Target> target;
  if (!e.file.empty()) target = FileTarget{e.file};
  else if (!e.sent.empty()) target = SentTarget{e.run, e.sent};
  if (!e.doc.empty()) return link::Doc{e.doc, e.sha256, std::move(target)};
  if (target) return link::ToTarget{std::move(*target)};
  return link::Nothing{};
}

// Plain from and to names overwrite, so the latest event in the list wins after a rename. Names
// from sender and recipient records only fill gaps, and are skipped when the record names a
// machine, since the bare pane key would not tell machines apart.
Names collect_pane_names(const std::vector<OrchEvent>& events) {
  Names names;
  for (const auto& e : events) {
    if (!e.fromName.empty()) names[e.from] = e.fromName;
    if (!e.toName.empty()) names[e.to] = e.toName;
    for (const auto* side : {&e.sender, &e.recipient})
      if (*side && !(*side)->pane.empty() && !(*side)->name.empty() && (*side)->machine.empty())
        names.emplace((*side)->pane, (*side)->name);
  }
  return names;
}

// Loaded events decide first, so an old agent is mentioned only when there are none to show. If
// events exist but shown_events is 0, the notice is NothingShown rather than NothingYet.
HistoryNotice history_notice(const HistoryState& state, bool run_in_view, std::size_t shown_events,
                             const std::optional<AgentCapability>& agent) {
  // Stays unset when the agent is unknown, so the age of an agent is never blamed without a report
  // from it.
  std::optional<std::string> too_old;
  if (agent && !agent->records_history) {
    std::string version = agent->version.empty() ? "an old one" : agent->version;
    too_old = agent->this_machine
                  ? fmt::format("This machine's kelm agent ({}) does not record a run's history; kelm upgrade, then restart kelm", version)
                  : fmt::format("That machine's kelm agent ({}) does not record a run's history; kelm upgrade there, then restart kelm", version);
  }
  if (auto* loaded = std::get_if<state::Loaded>(&state)) {
    if (loaded->any_events) return {shown_events == 0 ? Notice::NothingShown : Notice::ShowEvents, ""};
    if (!run_in_view) return {Notice::NoRun, ""};
    if (too_old) return {Notice::AgentTooOld, *too_old};
    return {Notice::NothingYet, ""};
  }
  // An agent known to be too old takes precedence here; otherwise the notice carries the program
  // that lacks the command.
  if (auto* missing = std::get_if<state::NoHistoryCommand>(&state)) {
    if (too_old) return {Notice::AgentTooOld, *too_old};
    return {Notice::LocalKelmTooOld, missing->program};
  }
  return {Notice::Other, ""};
}

}  // namespace varlith::runlog
