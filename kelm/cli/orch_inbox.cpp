// kelm worker inbox, question and reply: the mail a pane is owed, shown and
// taken; a question put to another pane of the run, waited for; and its
// answer, given once.

#include <cstdio>
#include <ctime>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/inbox.hpp"
#include "kelm/orch/questions.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Shows a pane its mail, and carries a question and its answer between two panes of a run. Inbox
// and question share one waiting scheme: the pane is marked with orch::Waiting, the log is polled
// until a deadline, and a timeout returns 2 so that a caller can tell it from success and simply
// wait again. workerReply reads that mark to say whether the asker gets the answer now or between
// its turns. Mail counts as taken through orch::Ack, which peeking leaves out.
std::string hhmm(int64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

std::string orElse(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// A pane by its name (a coordinator's is "coordinator") and its id.
std::string displayName(const std::string& pane) {
  std::string n = paneName(pane);
  return n.empty() ? pane : n + " (" + pane + ")";
}

// The words that are not flags, the value of a value-taking flag left out.
std::vector<std::string> positionals(const Args& rest) {
  // Goes over the arguments as resolveArgs does but leaves the words unresolved, because here one
  // of them may be the question or the answer.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i].starts_with("-")) {
      if (valueFlag(rest[i])) ++i;
      continue;
    }
    out.push_back(rest[i]);
  }
  return out;
}

}  // namespace

// Takes one tmux listing and one look at the agent's panes, and builds from them the function that
// judges whose mail is whose. The result is a snapshot, so a caller that polls has to build a new
// one each time.
orch::OwnerFn mailOwner(const state::Agent& agent) {
  std::string listing = tx({"list-panes", "-a", "-F", orch::mailPaneFormat}).value_or("");
  AgentPanes panes = agentPanes(agent);
  // The map is moved into the lambda, because the returned function outlives this call. A pane the
  // agent does not know gives an empty state and time 0.
  return orch::OwnerFrom(listing, [panes = std::move(panes)](const std::string& p) -> std::pair<std::string, int64_t> {
    auto it = panes.find(p);
    if (it == panes.end()) return {"", 0};
    return {it->second.state, it->second.since};
  });
}

Json mailRow(const orch::Mail& m) {
  const orch::Event& e = m.event;
  Json row{{"id", e.id},   {"run", e.run},           {"kind", e.kind},   {"ts", e.ts},
           {"from", e.from}, {"fromName", e.fromName}, {"title", e.title}, {"pointed", m.pointed}};
  if (!e.file.empty()) row["file"] = e.file;
  if (!e.doc.empty()) row["doc"] = e.doc;
  // Idle rows carry both keys even when they are empty; file and doc above appear only with a
  // value.
  if (e.kind == "idle") {
    row["stopReason"] = e.stopReason;
    row["why"] = e.why;
  }
  return row;
}

std::string mailText(const orch::Mail& m) {
  const orch::Event& e = m.event;
  std::string at = hhmm(e.ts);
  // Falls back from name to pane id to "?", so the line has a sender in any case.
  std::string sender = orElse(orElse(e.fromName, e.from), "?");
  if (e.kind == "send") {
    // A task kept in a file is passed on by its path and not by its text. The space before the
    // full stop keeps it from reading as part of the path.
    if (!e.file.empty())
      return at + "  from " + sender + " (" + e.from + "): " + quote(e.title) + " is in " + e.file +
             " . Read it and do it.";
    return at + "  from " + sender + " (" + e.from + "): " + orElse(e.text, e.title);
  }
  // The text ends with the exact reply command, question id included, so the reader can answer
  // without looking the id up.
  if (e.kind == "ask")
    return at + "  " + sender + " (" + e.from + ") asks (" + e.id + "):\n" + orch::FullText(e) +
           "\n  answer: kelm worker reply " + e.id + " \"<answer>\"";
  if (e.kind == "reply")
    return at + "  " + orElse(orElse(orElse(e.fromName, e.from), e.by), "?") + " answered your question " + e.ref +
           ":\n" + orch::FullText(e);
  std::string line = orch::MailLine("", "", e);
  // The prefix is exactly 7 characters long. It is dropped because the time already opens the
  // line.
  if (line.starts_with("[kelm] ")) line.erase(0, 7);
  return at + "  " + line;
}

int workerInbox(const Args& rest, bool json) {
  Here h = here(json);
  std::vector<orch::Mail> mails = orch::Inbox(h.pane, mailOwner(h.agent));
  // Waiting starts only if nothing is there; mail that has already come is handed over at once,
  // and --timeout is then not even looked at.
  if (hasFlag(rest, "--wait") && mails.empty()) {
    std::chrono::nanoseconds d = 10min;
    if (auto v = flagValue(rest, "--timeout")) {
      auto p = parse_duration(*v);
      if (!p || p->count() < 1) die(json, Json::object(), "--timeout takes a duration, like 10m");
      d = *p;
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    auto period = waitFor("KELM_ORCH_POLL_WAIT", 1s);
    // Marks the pane as waiting for the length of the loop; unmark() has to follow on both ways
    // out of it, which is why it stands before the timeout check.
    auto unmark = orch::Waiting(h.pane);
    // One listing and one look at the agents judge every message of a poll.
    while (mails.empty() && Clock::now() < deadline) {
      // Sleeps no longer than the time left: with 0.3 s to the deadline and a period of 1 s, it
      // sleeps 0.3 s.
      std::this_thread::sleep_for(std::min<Clock::duration>(period, deadline - Clock::now()));
      mails = orch::Inbox(h.pane, mailOwner(h.agent));
    }
    unmark();
    if (mails.empty()) {
      if (json) printJSON(sortedKeys(Json{{"mail", Json::array()}, {"timeout", true}}));
      else std::printf("  nothing came: a checkpoint, not a failure. kelm worker inbox --wait again\n");
      std::fflush(stdout);
      return 2;
    }
  }

  // What is printed and what is taken are kept apart. --peek shows everything and takes nothing,
  // --ack narrows both to one message, and with no flag everything shown is taken. When flags are
  // combined, --peek wins, then --ack-all.
  std::vector<orch::Mail> shown = mails, take;
  if (hasFlag(rest, "--peek")) {
  } else if (hasFlag(rest, "--ack-all")) {
    take = mails;
  } else if (auto id = flagValue(rest, "--ack")) {
    shown.clear();
    for (const auto& m : mails)
      if (m.event.id == *id) shown.push_back(m);
    if (shown.empty()) die(json, Json::object(), "no mail " + *id + " for " + h.pane + " (kelm worker inbox --peek lists it)");
    take = shown;
  } else {
    take = mails;
  }
  // Ack is not called with an empty list, so a peek or an empty inbox records nothing.
  std::vector<std::string> acked = take.empty() ? std::vector<std::string>{} : orch::Ack(h.pane, take);

  if (json) {
    Json rows = Json::array();
    for (const auto& m : shown) rows.push_back(sortedKeys(mailRow(m)));
    printJSON(sortedKeys(Json{{"mail", rows}, {"acked", acked.empty() ? Json(nullptr) : Json(acked)}}));
    return 0;
  }
  if (shown.empty()) {
    std::printf("  nothing for you\n");
    return 0;
  }
  std::string out;
  for (const auto& m : shown) out += "  " + mailText(m) + "\n";
  if (hasFlag(rest, "--peek")) out += "  (not taken: kelm worker inbox takes them)\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Accepts more than zero and up to 30 minutes: "10m" passes, while "0s" and "45m" end the command.
// Without the flag, or with nothing after it, the wait is 10 minutes.
std::chrono::milliseconds waitFor(const Args& rest, bool json) {
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] == "--timeout") {
      auto d = parse_duration(rest[i + 1]);
      if (!d || d->count() <= 0 || *d > 30min) die(json, Json::object(), "--timeout takes a duration up to 30m, like 10m");
      return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  return 10min;
}

int workerQuestion(const Args& rest, bool json) {
  std::string pane = herePane(json);
  // Read before the question is sent, so a bad --timeout ends the command with nothing asked.
  auto wait = waitFor(rest, json);
  std::optional<orch::Event> q;
  std::optional<std::string> resume;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] == "--resume") {
      resume = rest[i + 1];
      break;
    }
  if (resume) {
    q = orch::FindEvent(*resume);
    // A question can be resumed only from the pane that asked it, and the id must belong to an
    // ask, not to some other event.
    if (!q || q->kind != "ask" || q->from != pane) die(json, Json::object(), "no question " + *resume + " asked from " + pane);
  } else {
    std::vector<std::string> pos = positionals(rest);
    std::string to, text;
    // One word is the question itself and goes to the pane's parent; two are the worker and the
    // question. An unquoted question of several words therefore ends in the usage text.
    if (pos.size() == 1) {
      to = paneOpt(pane, "@kelm-parent");
      if (to.empty()) die(json, Json::object(), pane + " has no coordinator to ask: kelm worker question <id> \"<question>\"");
      text = pos[0];
    } else if (pos.size() == 2) {
      to = resolveWorker(pos[0], json);
      text = pos[1];
    } else {
      die(json, Json::object(),
          "kelm worker question [<id>] \"<question>\" [--timeout 10m]; kelm worker question --resume <question id>");
    }
    if (to.find('/') != std::string::npos)
      die(json, Json::object(), to + " is on another machine: kelm worker question reaches a pane on this one only, for now");
    if (trim(text).empty()) die(json, Json::object(), "the question is empty");
    // The run of the pane being asked is tried first, then the asker's own.
    std::string run = firstRun(to, pane);
    if (run.empty())
      die(json, Json::object(),
          pane + " and " + to + " are in no run: kelm worker question is between a coordinator and its workers");
    auto asked = orch::Ask(run, pane, paneName(pane), to, paneName(to), text);
    if (!asked) die(json, Json::object(), asked.error().message());
    q = *asked;
    // Left out in JSON mode, so that stdout holds a single JSON document.
    if (!json) {
      std::printf("  asked %s (question %s); waiting for the answer\n", displayName(to).c_str(), q->id.c_str());
      // The wait that follows can last minutes, and without the flush a piped stdout could hold
      // this line back until the end.
      std::fflush(stdout);
    }
  }

  auto unmark = orch::Waiting(pane);
  auto reply = orch::WaitReply(*q, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait),
                               waitFor("KELM_ORCH_POLL_WAIT", 1s));
  // The question stays open after a timeout. Its id is printed because --resume needs it to wait
  // for the same question instead of asking a second time.
  if (!reply) {
    if (json) printJSON(sortedKeys(Json{{"id", q->id}, {"answered", false}, {"timeout", true}}));
    else
      std::printf("  no answer yet: a checkpoint, not a failure. kelm worker question --resume %s waits again\n",
                  q->id.c_str());
    std::fflush(stdout);
    return 2;
  }
  (void)orch::Ack(pane, {orch::Mail{*reply}});
  // The reply was acked just before this, as it is about to be printed here and need not come up
  // again as mail.
  std::string answer = orch::FullText(*reply);
  if (json)
    printJSON(sortedKeys(Json{{"id", q->id},
                              {"answered", true},
                              {"reply", reply->id},
                              {"from", reply->from},
                              {"by", reply->by},
                              {"answer", answer}}));
  else
    std::printf("  %s answered:\n%s\n", orElse(orElse(reply->fromName, reply->from), "the app").c_str(), answer.c_str());
  unmark();
  return 0;
}

int workerReply(const Args& rest, bool json) {
  std::string pane = herePane(json);
  std::vector<std::string> pos = positionals(rest);
  if (pos.size() != 2) die(json, Json::object(), "kelm worker reply <question id> \"<answer>\"");
  // Looks the id up among the events and accepts it only if it is a question; other mail cannot be
  // replied to.
  auto q = orch::FindEvent(pos[0]);
  if (!q || q->kind != "ask") die(json, Json::object(), "no question " + pos[0] + " (kelm worker inbox lists the ones for you)");
  // A question takes one answer; a second attempt is told when the first was given.
  if (auto prior = orch::ReplyTo(*q)) die(json, Json::object(), pos[0] + " was answered at " + hhmm(prior->ts));
  if (trim(pos[1]).empty()) die(json, Json::object(), "the answer is empty");
  auto r = orch::Reply(*q, pane, paneName(pane), "", pos[1]);
  if (!r) die(json, Json::object(), r.error().message());
  // Affects the message alone: the reply has been recorded by now, and the mark tells whether the
  // asker is sitting in a wait that will pick it up.
  bool waiting = orch::IsWaiting(q->from);
  if (json) {
    printJSON(sortedKeys(Json{{"ok", true}, {"id", r->id}, {"to", q->from}, {"waiting", waiting}}));
  } else if (waiting) {
    std::printf("  answered %s; it was waiting and has it now\n", displayName(q->from).c_str());
  } else {
    std::printf("  answered %s; it is told between its turns\n", displayName(q->from).c_str());
  }
  return 0;
}

}  // namespace kelm::cli
