/*
 * Reads a tmux pane listing, finds the pane that an event of a run goes to, and words the line
 * typed there. parseMailPanes turns the listing into a map, mailOwner joins that map and a state
 * lookup into a function from event to pane, and Recipient does the climb from worker to parent
 * behind it. The wording is separate: mailLine takes a pane already chosen and the time, and needs
 * no listing. An empty pane id as a result means nobody.
 */
#include "kelm/orch/maillines.hpp"

#include <charconv>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/stops.hpp"

namespace kelm::orch {

const char* const mailPaneFormat =
    "#{pane_id}\t#{@kelm-run}\t#{@kelm-in-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-name}\t#{@kelm-done}\t"
    "#{@kelm-sent}\t#{@kelm-adopted}";

std::string mailPane::call() const {
  if (!Name.empty()) return Name;
  return Role == "coordinator" ? "coordinator" : "";
}

MailPanes parseMailPanes(const std::string& listing) {
  MailPanes out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    std::string line = listing.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? listing.size() : nl + 1;
    std::vector<std::string> f;
    std::size_t pos = 0;
    // Cuts at no more than eight tabs, so a line gives at most nine fields, one for each column of
    // mailPaneFormat.
    while (f.size() < 8) {
      std::size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    f.push_back(line.substr(pos));  // the last field keeps any further tabs
    // Eight fields are required; the ninth, adopted, may be missing and then counts as false. Of
    // two lines with the same pane id the first is kept.
    if (f.size() < 8 || !ValidPaneID(f[0]) || out.count(f[0])) continue;
    mailPane p{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
    int64_t sent = 0;
    // The whole field must be a number: "17" gives 17, while "17x", an empty field or a value too
    // large for int64 gives 0.
    auto [ptr, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), sent);
    p.Sent = (ec == std::errc() && ptr == f[7].data() + f[7].size()) ? sent : 0;
    p.Adopted = f.size() > 8 && f[8] == "1";
    out.emplace(p.ID, std::move(p));
  }
  return out;
}

std::string callName(const MailPanes& panes, const std::string& pane) {
  auto it = panes.find(pane);
  return it == panes.end() ? std::string() : it->second.call();
}

bool toPane(const Event& e) { return e.kind == "send" || e.kind == "ask" || e.kind == "reply"; }

// The bool tells a top pane, listed with an empty parent, from a pane that is not listed. The
// result refers to the map, which must outlive it.
ParentOf parentOfPanes(const MailPanes& panes) {
  return [&panes](const std::string& p) -> std::pair<std::string, bool> {
    auto it = panes.find(p);
    if (it == panes.end()) return {"", false};
    return {it->second.Parent, true};
  };
}

OwnerFn mailOwner(const MailPanes& panes, StateFn state) {
  return [&panes, state = std::move(state)](const Event& e) -> std::string {
    auto live = [&](const std::string& p) {
      auto it = panes.find(p);
      if (it == panes.end() || !state || state(p).first.empty()) return false;
      // An event without a run matches a live pane of whatever run; otherwise the pane must carry
      // the event's run as its own or as its in-run.
      return e.run.empty() || it->second.Run == e.run || it->second.InRun == e.run;
    };
    // Addressed mail does not climb: a done pane still gets it, and when the pane is not live
    // nobody does.
    if (toPane(e)) return live(e.to) ? e.to : std::string();
    auto done = [&](const std::string& p) {
      auto it = panes.find(p);
      return it != panes.end() && it->second.Done == "1";
    };
    return Recipient(parentOfPanes(panes), live, done, e);
  };
}

OwnerFn OwnerFrom(const std::string& listing, StateFn state) {
  // mailOwner keeps only a reference to the map, so the returned function holds the shared pointer
  // to keep the map alive as long as itself.
  auto panes = std::make_shared<MailPanes>(parseMailPanes(listing));
  OwnerFn inner = mailOwner(*panes, std::move(state));
  return [panes, inner](const Event& e) { return inner(e); };
}

std::string Recipient(const ParentOf& parentOf, const std::function<bool(const std::string&)>& live,
                      const std::function<bool(const std::string&)>& done, const Event& e) {
  std::vector<std::string> from = e.up;
  if (from.empty() && !e.to.empty()) from.push_back(e.to);
  // Shared by all starts: it ends a loop of parents, and a later start stops where an earlier,
  // fruitless walk has been.
  std::set<std::string> visited;
  for (const auto& start : from) {
    std::string p = start;
    while (!p.empty() && !visited.count(p)) {
      visited.insert(p);
      if (p.find('/') != std::string::npos) return {};  // it belongs to another machine
      if (live(p) && !done(p)) return p;
      auto [parent, listed] = parentOf(p);
      // A pane gone from the listing ends only this walk. With up {%8, %1} and %8 gone, the search
      // goes on at %1.
      if (!listed) break;
      p = parent;
    }
  }
  return {};
}

std::string MailLine(const std::string& recipient, const std::string&, const Event& e) {
  return mailLine(recipient, Now(), e);
}

std::string mailLine(const std::string& r, int64_t nowMs, const Event& e) {
  if (e.kind == "ask") return askLine(e);
  if (e.kind == "reply") return replyLine(e);
  std::string who = "worker " + (e.fromName.empty() ? std::string("?") : e.fromName) + " (" + e.from;
  // The addressee is named only when the line goes to another pane, so a coordinator further up
  // learns whose worker this is.
  if (!e.to.empty() && e.to != r) who += ", under " + (e.toName.empty() ? e.to : e.toName);
  who += ")";
  std::string read = " -- kelm worker read " + e.from;
  if (e.kind == "done") {
    std::string verb = e.outcome == "failed" ? "is done and failed" : "is done";
    if (!e.title.empty()) return "[kelm] " + who + " " + verb + ": " + clip(e.title, 120) + read;
    return "[kelm] " + who + " " + verb + read;
  }
  // A usage limit is the one stop whose line leaves out the read command.
  if (e.stopReason == "_limit") {
    std::string line = "[kelm] " + who + " stopped at its usage limit";
    if (!e.why.empty()) line += ": " + quote(clip(e.why, 120));
    std::string at = ResetsLine(e.resetsAt, ZonedTime{nowMs, ""});
    if (!at.empty()) return line + " -- nothing to read; it takes work again after " + at;
    return line + " -- nothing to read; it takes work again once the limit resets";
  }
  if (e.stopReason == "cancelled") return "[kelm] " + who + " was interrupted at its pane, without kelm worker done" + read;
  if (e.stopReason == "error") {
    if (!e.why.empty()) return "[kelm] " + who + " stopped on an error: " + quote(clip(e.why, 120)) + read;
    return "[kelm] " + who + " stopped on an error" + read;
  }
  return "[kelm] " + who + " ended its turn without kelm worker done" + read;
}

std::string pointerLine(std::size_t n) {
  if (n == 1) return "[kelm] 1 message for you -- kelm worker inbox";
  return "[kelm] " + std::to_string(n) + " messages for you -- kelm worker inbox";
}

}  // namespace kelm::orch
