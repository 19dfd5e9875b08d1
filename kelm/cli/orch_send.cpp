// kelm worker read and kelm worker send: what a worker last said, and new
// work typed into its pane through the agent. Work that cannot be typed now
// is never lost: it stays owed in the worker's inbox, where the mail loop
// points the worker to it between its turns.

#include <charconv>
#include <cstdio>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/sendfile.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/orch/questions.hpp"

namespace kelm::cli {
namespace {

// The forms a worker may be named in, shared by the usage messages of read and send.
constexpr std::string_view kIdHint = "(id: %N, a name from kelm worker list, machine/%N, machine/name)";

// Gives an empty string when j is no object, the key is missing or its value is not a string, so
// callers can look into any answer without checking its shape first.
std::string orchSendStr(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Turns each backslash followed by n into a line break and keeps every other backslash as it is.
// workerRead needs it because the brief sits in a pane option with its line breaks written that
// way.
std::string unescapeBrief(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The number of the next piece of work for a pane. The whole text must be a number of at least 1:
// "3" gives 4, while "", "3x" and "0" give 2, as if the pane were still on its first work.
int64_t nextGen(const std::string& gen) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(gen.data(), gen.data() + gen.size(), n);
  if (ec == std::errc() && p == gen.data() + gen.size() && n >= 1) return n + 1;
  return 2;
}

// Marks the pane as holding new work: the done and outcome marks of the work before are unset,
// then the time and number of this one are set. workerSend calls it once the work is typed or
// owed, and a failed tmux call does not undo that, so the results are dropped.
void gave(const std::string& pane, int64_t gen, int64_t at) {
  (void)tx({"set-option", "-p", "-u", "-t", pane, "@kelm-done"});
  (void)tx({"set-option", "-p", "-u", "-t", pane, "@kelm-outcome"});
  (void)setPaneOpts(pane, {"@kelm-sent", std::to_string(at), "@kelm-gen", std::to_string(gen)});
}

// The end of a failure message, telling where the sent file can still be found. Plain text has no
// kept file and adds nothing, a file adds its path, and a document adds the command that sends it
// again.
std::string resendHint(const std::string& id, const SendFile* sent) {
  if (!sent || sent->file.empty()) return "";
  if (sent->doc.empty()) return "; the copy is kept: " + sent->file;
  return "; kept as a document -- kelm worker send " + id + " --doc " + sent->doc + " sends it again";
}

// Posts the text to the agent and hands back status, error and answer without judging them;
// workerSend decides what they mean. The pane is escaped because its id starts with a percent
// sign: %5 goes out as %255.
Delivery deliverWork(const state::Agent& agent, const std::string& pane, const std::string& text) {
  Delivery d;
  // Taken before the request, so the recorded time is never later than the typing itself.
  d.at = orch::Now();
  Json body{{"text", text}};
  auto r = apiDo(agent, "POST", "/api/chat/send?pane=" + query_escape(pane), &body, &d.answer);
  d.status = r.status;
  d.error = r.error;
  // Callers search the answer without a check, so a missing or odd one becomes an empty object.
  if (!d.answer.is_object()) d.answer = Json::object();
  return d;
}

// Prints what the worker said since the last user message, walking the messages from newest to
// oldest. The summary, the brief and the reason the worker is unavailable are put before it when
// there are any.
void printAnswer(const std::string& id, const std::string& summary, const std::string& brief, bool showBrief,
                 bool json, const Json& messages, const std::string& unavailable, int64_t since,
                 const std::string& cause) {
  std::vector<std::string> said;
  if (messages.is_array())
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      std::string role = orchSendStr(*it, "role");
      // The newest user message began the current turn; going past it would mix in answers to
      // earlier work.
      if (role == "user") break;
      if (role != "assistant") continue;
      std::string text;
      bool any = false;
      if (auto b = it->find("blocks"); b != it->end() && b->is_array())
        for (const auto& block : *b) {
          std::string t = orchSendStr(block, "text");
          // Blocks of other types and blank texts are left out, so a message made of nothing else
          // adds no empty paragraph.
          if (orchSendStr(block, "type") != "text" || trim(t).empty()) continue;
          text += (any ? "\n" : "") + t;
          any = true;
        }
      // The walk goes backwards, so each message is put in front to restore the order in which
      // they were said.
      if (any) said.insert(said.begin(), text);
    }
  std::string answer;
  for (const auto& s : said) answer += (answer.empty() ? "" : "\n\n") + s;
  // The JSON form carries the brief whether or not it was asked for, and leaves absent parts as
  // empty strings rather than dropping their keys.
  if (json) {
    printJSON(sortedKeys(Json{{"id", id},
                              {"summary", summary},
                              {"brief", brief},
                              {"answer", answer},
                              {"unavailable", unavailable},
                              {"since", since},
                              {"cause", cause}}));
    return;
  }
  std::string out;
  if (showBrief && !brief.empty()) {
    out += "  brief (when it was adopted):\n";
    std::size_t at = 0;
    // The bound includes the size, so a brief that ends in a line break still gets its last, empty
    // line: "a\n" prints two lines. The break on npos ends the loop.
    while (at <= brief.size()) {
      std::size_t nl = brief.find('\n', at);
      out += "    " + brief.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    out += "\n";
  }
  if (!summary.empty()) out += "  summary: " + summary + "\n\n";
  if (std::string u = unavailableLine(unavailable, since, cause); !u.empty()) out += "  " + u + "\n\n";
  out += answer.empty() ? "  (no answer yet)\n" : answer + "\n";
  std::fputs(out.c_str(), stdout);
}

// Resolves the id, fetches the end of the pane's conversation from the agent and passes it to
// printAnswer with the summary and brief kept in the pane's options.
int workerRead(const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("-")) die(json, Json::object(), "kelm worker read <id>   " + std::string(kIdHint));
  Here h = here(json);
  std::string id = resolveWorker(rest[0], json);
  bool brief = hasFlag(rest, "--brief");
  // A resolved id without a leading percent sign is no pane of this machine, so the remote path
  // takes over and none of the tmux calls below run.
  if (!id.starts_with("%")) {
    remoteRead(id, brief, json);
    return 0;
  }
  // Reading a pane that is not the caller's worker is only warned about, whereas workerSend
  // refuses it without --force. The warning goes to stderr and leaves the JSON on stdout whole.
  if (auto c = checkTarget(id); !c.problem.empty())
    std::fprintf(stderr, "  warning: %s\n", targetMessage(c.problem, c.now, c.workers).c_str());
  Json snap;
  auto r = apiDo(h.agent, "GET", "/api/chat?tail=40&pane=" + query_escape(id), nullptr, &snap);
  if (r.error || r.status != 200)
    die(json, Json{{"id", id}},
        "could not read " + id + "'s conversation (" + std::to_string(r.status) + " " +
            (r.error ? r.error->message() : orchSendStr(snap, "error").empty() ? std::string("<nil>") : orchSendStr(snap, "error")) +
            ")");
  int64_t since = 0;
  if (auto it = snap.find("since"); it != snap.end() && it->is_number_integer()) since = it->get<int64_t>();
  printAnswer(id, paneOpt(id, "@kelm-summary"), unescapeBrief(paneOpt(id, "@kelm-brief")), brief, json,
              snap.value("messages", Json::array()), orchSendStr(snap, "unavailable"), since, orchSendStr(snap, "cause"));
  return 0;
}

// Parses the words, builds the text to type, tries to deliver it and records the outcome in the
// run. There are three ends: typed, owed to the inbox, or refused with an error.
int workerSend(const Args& rest, bool json) {
  std::vector<std::string> pos;
  std::string file, doc, title;
  bool fileGiven = false, docGiven = false, force = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--file") {
      fileGiven = true;
      if (i + 1 < rest.size()) file = rest[++i];
    } else if (a == "--doc") {
      if (i + 1 >= rest.size() || rest[i + 1].empty())
        die(json, Json::object(), "--doc takes a document: its id, title or folder/title (kelm doc ls)");
      doc = rest[++i];
      docGiven = true;
    } else if (a == "--title") {
      if (i + 1 < rest.size()) title = rest[++i];
    } else if (a == "--force") {
      force = true;
    } else if (a != "--json") {
      // Any other word, even one that starts with a dash, is kept: the first is the worker, the
      // rest are the message.
      pos.push_back(a);
    }
  }
  // With a file or document the id alone is enough, as the message is then just an optional note.
  if (pos.empty() || (!fileGiven && !docGiven && pos.size() < 2))
    die(json, Json::object(),
        "kelm worker send <id> \"<text>\" | --file <file|-> [\"<note>\"] | --doc <doc> [--force]   " +
            std::string(kIdHint));
  Here h = here(json);
  std::string id = resolveWorker(pos[0], json);
  std::string text;
  // Words the shell split are joined with single blanks: %5 fix it sends "fix it".
  for (std::size_t i = 1; i < pos.size(); ++i) text += (i > 1 ? " " : "") + pos[i];
  std::optional<SendFile> sent;
  if (fileGiven || docGiven) sent = readSendFile(h.agent, file, fileGiven, doc, title, json);
  if (!id.starts_with("%")) {
    remoteSend(h, id, text, sent ? &*sent : nullptr, json);
    return 0;
  }

  Fields f{{"id", id}};
  if (auto c = checkTarget(id); !c.problem.empty()) {
    std::string msg = targetMessage(c.problem, c.now, c.workers);
    if (!force) {
      f["reason"] = "not-your-worker";
      if (!c.now.empty()) f["now"] = c.now;
      die(json, f, "not sent: " + msg + " (--force sends it all the same)");
    }
    std::fprintf(stderr, "  warning: %s; sending anyway (--force)\n", msg.c_str());
  }

  std::string run = firstRun(id, h.pane);
  std::string workerName = paneOpt(id, "@kelm-name");
  orch::Event e;
  e.run = run;
  e.kind = "send";
  e.from = h.pane;
  e.fromName = paneName(h.pane);
  e.to = id;
  e.toName = workerName;
  e.title = orch::FirstLine(text);
  e.bytes = int64_t(text.size());
  // The typed words are kept apart, because with a file the text becomes a line that points to the
  // file and carries them as its note.
  std::string note = text;
  if (sent) {
    sent->keep(h.agent, run, h.pane, workerName.empty() ? id : workerName, json);
    std::string folder(trim(tx({"display-message", "-p", "-t", id, "#{pane_current_path}"}).value_or("")));
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept;
    // "a/b.md" gives "b.md".
    std::string base = sent->file.substr(sent->file.find_last_of('/') + 1);
    std::string path = orch::ProjectCopy(folder, run, "sent/" + base, sent->content);
    // When no copy could be put in the worker's folder, the line points to the file recorded in
    // sent instead.
    if (path.empty()) path = sent->file;
    text = orch::SentLine(e.fromName, path, sent->title, int64_t(sent->content.size()), note);
    e.doc = sent->doc;
    e.file = sent->file;
    e.title = sent->title;
    // Size and hash describe the file's content, not the short line that is typed.
    e.bytes = int64_t(sent->content.size());
    e.sha256 = sha(sent->content);
    if (!sent->doc.empty()) f["doc"] = sent->doc;
    f["file"] = sent->file;
  }
  std::string fileNote = sent ? sent->said() : "";

  // Read before gave overwrites the option; the event and the pane must carry the same number.
  int64_t gen = nextGen(paneOpt(id, "@kelm-gen"));
  Delivery d = deliverWork(h.agent, id, text);
  e.ts = d.at;
  bool ok = !d.error && d.status == 200;
  e.ok = ok;
  f["result"] = d.answer;
  if (!ok) {
    std::string reason = d.error ? d.error->message() : orchSendStr(d.answer, "reason");
    std::string words = d.error ? reason : chat::RefusalWords(int(d.status), d.answer);
    e.why = reason.empty() ? std::to_string(d.status) : reason;
    // Refusals that pass with time. They become owed work only when there is a run, because the
    // event in the run is what holds the text; without one the send fails below.
    static const std::set<std::string> later = {"sending", "no-input", "busy-input", "prompt-pending"};
    if (!d.error && d.status == 409 && later.count(reason) && !run.empty()) {
      // The event carries the full text before gave marks the pane as having new work. The command
      // then counts as a success, with owed telling it apart from a typed one.
      e.owed = true;
      e.text = text;
      e.gen = gen;
      logEvent(e);
      gave(id, gen, d.at);
      if (json) {
        f["ok"] = true;
        f["owed"] = true;
        printJSON(sortedKeys(f));
      } else {
        std::printf("  not typed now: %s; it waits in %s's inbox -- kelm types a pointer there between its turns%s\n",
                    words.c_str(), named(id).c_str(), fileNote.c_str());
      }
      return 0;
    }
    // The failed try is logged too, but gave is not called, so the pane keeps the number and done
    // mark of its earlier work.
    logEvent(e);
    die(json, f, "not sent: " + words + resendHint(id, sent ? &*sent : nullptr));
  }

  auto dv = d.answer.find("delivered");
  // Only a true counts as delivered. A string, a false or a missing value leaves the work owed if
  // there is a run, although the agent answered 200.
  bool delivered = dv != d.answer.end() && dv->is_boolean() && dv->get<bool>();
  if (!delivered && !run.empty()) {
    e.owed = true;
    e.text = text;
  }
  e.gen = gen;
  if (!run.empty()) {
    // Appended directly rather than through logEvent, because the delivered event needs the id of
    // this one as its ref.
    if (auto w = orch::AppendEvent(e); !w) {
      std::fprintf(stderr, "  (not written to the run's history: %s)\n", w.error().message().c_str());
    } else if (delivered) {
      orch::Event de;
      de.run = run;
      de.kind = "delivered";
      de.ref = w->id;
      de.from = h.pane;
      de.to = id;
      de.toName = workerName;
      de.text = text;
      logEvent(de);
    }
  }
  gave(id, gen, d.at);
  if (json) {
    f["ok"] = true;
    printJSON(sortedKeys(f));
  } else {
    std::string shown = dv == d.answer.end() ? "<nil>" : dv->is_string() ? dv->get<std::string>() : dv->dump();
    std::printf("  sent to %s (delivered: %s)%s\n", named(id).c_str(), shown.c_str(), fileNote.c_str());
  }
  return 0;
}

}  // namespace kelm::cli
