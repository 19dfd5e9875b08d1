/*
 * Keeps the questions found on pane screens as prompts and turns a client's answer into key
 * presses. A Parsed screen enters through show or revive, and tool hooks enter through noteAsk,
 * whose questions askFor matches to the screen. An answer goes through carryOut, which validates
 * it, reads the screen again, types the steps and watches for the question to go away. Prompt
 * records and pane state are shared under mu_, which is released while the pane is captured or
 * typed into; a mutex in each record keeps two answers to one prompt apart.
 */
#include "kelm/watch/prompts.hpp"

#include <set>

#include "kelm/base/format.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

using namespace std::chrono_literals;

// A missing key and a value that is not a string both give an empty text, so callers need one
// check for either.
std::string textAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Cleaned, one line, single spaces, trimmed.
std::string askText(std::string_view s) {
  // A space is written only when another kept character follows, so runs at either end vanish: "
  // a \n b " gives "a b". No newline is left, so askKeys can send the text as one literal step.
  std::string c = cleanText(s), out;
  bool space = false;
  for (char ch : c) {
    if (ch == '\n' || ch == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

bool onlySpace(std::string_view s) { return trim(s).empty(); }

// Identifies an answer so that carryOut can recognise a repeat. The zero byte keeps absent text
// apart from empty text: option 1 alone is "1", and with "ok" it is "1", a zero byte, then "ok".
std::string answerKey(std::optional<int> option, const std::optional<std::string>& text) {
  std::string k = option ? std::to_string(*option) : "-";
  if (text) k += std::string(1, '\0') + *text;
  return k;
}

}  // namespace

std::string cleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tabs and carriage returns go as well: "a\r\nb" becomes "a\nb". An escape byte left in would
    // reach the pane as the start of a key sequence.
    if ((c < 0x20 && c != '\n') || c == 0x7f) continue;
    // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. Both bytes must be
    // skipped together, or a stray continuation byte would remain; 0xC2 0xA0 and above are kept.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out.push_back(char(c));
  }
  return out;
}

// An option without text is a single step holding its own Keys. Text needs an option whose Input
// is set: the given one, or the first such option when only text came and the prompt allows it.
std::optional<std::vector<Step>> answerKeys(std::optional<int> option, const std::optional<std::string>& text,
                                            const Prompt& p) {
  // Options count from 0, so three options accept 0 to 2. The check must precede the indexing
  // below.
  if (option && (*option < 0 || *option >= int(p.options.size()))) return std::nullopt;
  if (!text) {
    if (!option) return std::nullopt;
    return std::vector<Step>{p.options[*option].Keys};
  }
  std::string t = cleanText(*text);
  // Measured after cleaning, so text made only of control characters is refused as empty.
  if (onlySpace(t) || codePoints(t) > 4000) return std::nullopt;
  const Option* chosen = nullptr;
  if (!option) {
    if (!p.allowText) return std::nullopt;
    for (const auto& o : p.options)
      if (o.Input) {
        chosen = &o;
        break;
      }
  } else if (p.options[*option].Input) {
    chosen = &p.options[*option];
  }
  if (!chosen) return std::nullopt;
  // The option's keys go first, to pick the entry that takes text before any text is typed.
  std::vector<Step> steps{chosen->Keys};
  std::size_t at = 0;
  bool firstLine = true;
  while (true) {
    auto nl = t.find('\n', at);
    std::string line = t.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // A plain Enter is sent only at the very end, because it submits. For "claude" a line break
    // becomes M-Enter, so "a\n\nb" gives "a", M-Enter, M-Enter, "b", Enter; for other agents each
    // break is typed as a space.
    if (!firstLine) steps.push_back(p.agent == "claude" ? Step{"M-Enter"} : Step{"-l", " "});
    firstLine = false;
    if (!line.empty()) steps.push_back({"-l", line});
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  steps.push_back({"Enter"});
  return steps;
}

// Takes the tool input as an object or as a string holding JSON. One malformed question rejects
// the whole call, so the list is never shorter than what the agent asked.
std::optional<std::vector<AskQuestion>> parseAsk(const Json& toolInput) {
  std::optional<Json> j;
  if (toolInput.is_string()) {
    if (toolInput.get<std::string>().empty()) return std::nullopt;
    if (auto r = parse_json(toolInput.get<std::string>())) j = std::move(*r);
  } else if (toolInput.is_object()) {
    j = toolInput;
  }
  if (!j || !j->is_object()) return std::nullopt;
  auto qs = j->find("questions");
  if (qs == j->end() || !qs->is_array() || qs->empty() || qs->size() > 8) return std::nullopt;
  std::vector<AskQuestion> out;
  for (const auto& q : *qs) {
    if (!q.is_object()) return std::nullopt;
    AskQuestion a;
    a.header = cutText(textAt(q, "header"), 120);
    std::string question = textAt(q, "question");
    if (onlySpace(question)) return std::nullopt;
    a.question = cutText(question, 500);
    if (auto m = q.find("multiSelect"); m != q.end() && m->is_boolean()) a.multiSelect = m->get<bool>();
    auto os = q.find("options");
    if (os == q.end() || !os->is_array() || os->empty() || os->size() > 9) return std::nullopt;
    for (const auto& o : *os) {
      if (!o.is_object()) return std::nullopt;
      a.options.push_back({cutText(textAt(o, "label"), 200), cutText(textAt(o, "description"), 500)});
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Finds which pending question the screen shows and returns it with those after it, leaving out
// the ones already passed. With three questions and the second on screen, the result holds the
// second and third.
std::optional<std::vector<AskQuestion>> askFor(const std::optional<AskCall>& ask, const std::optional<Parsed>& p,
                                              int64_t now) {
  if (!ask || !p || now - ask->at > 24 * 3600 * 1000LL || p->Options.empty()) return std::nullopt;
  // The pane wraps long lines, so the comparison ignores white space on both sides.
  std::string screen = squeeze({p->Body, p->Question});
  std::string first = squeeze({p->Options[0].Label});
  for (std::size_t i = 0; i < ask->questions.size(); ++i) {
    const auto& q = ask->questions[i];
    std::string text = squeeze({q.question});
    std::string label = q.options.empty() ? "" : squeeze({q.options[0].label});
    // The label is searched for inside the screen's first label, not compared for equality, since
    // the parser can append a description to it, as in "Yes removes build".
    if (screen.find(text) != std::string::npos && first.find(label) != std::string::npos)
      return std::vector<AskQuestion>(ask->questions.begin() + long(i), ask->questions.end());
  }
  return std::nullopt;
}

// The first loop checks every answer and the second builds the steps, so a bad last answer yields
// no steps at all. answers must match qs one to one.
std::optional<std::vector<Step>> askKeys(const std::vector<AskQuestion>& qs, const std::vector<AskAnswer>& answers) {
  if (qs.empty() || answers.size() != qs.size()) return std::nullopt;
  bool any = false;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const auto& a = answers[i];
    std::set<int> seen;
    // Rejects an index outside the question's options, and a repeated one such as {0, 0}.
    for (int k : a.options)
      if (k < 0 || k >= int(qs[i].options.size()) || !seen.insert(k).second) return std::nullopt;
    if (!qs[i].multiSelect && a.options.size() > 1) return std::nullopt;
    std::string t = askText(a.text);
    if (codePoints(t) > 4000) return std::nullopt;
    any = any || !a.options.empty() || !t.empty();
    texts.push_back(std::move(t));
  }
  // Single questions may be left blank, but not all of them.
  if (!any) return std::nullopt;
  std::vector<Step> steps;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const auto& q = qs[i];
    const auto& a = answers[i];
    const std::string& t = texts[i];
    // The free-text entry is numbered just after the listed options: with three options it is "4".
    std::string other = std::to_string(q.options.size() + 1);
    if (a.options.empty() && t.empty()) {
      if (qs.size() > 1) steps.push_back({"Right"});
      continue;
    }
    if (q.multiSelect) {
      // Options 0 and 2 with the text "x" out of three give "1", "3", "4", literal "x", Enter,
      // then Right to leave the question.
      for (int k : a.options) steps.push_back({std::to_string(k + 1)});
      if (!t.empty()) {
        steps.push_back({other});
        steps.push_back({"-l", t});
        steps.push_back({"Enter"});
      }
      steps.push_back({"Right"});
    } else if (!t.empty()) {
      // A single choice has room for one reply, so a chosen label is put in front of the text:
      // "Red" with "dark" is typed as "Red, dark".
      std::string line;
      for (int k : a.options) line += q.options[k].label + ", ";
      steps.push_back({other});
      steps.push_back({"-l", line + t});
      steps.push_back({"Enter"});
    } else {
      steps.push_back({std::to_string(a.options[0] + 1)});
    }
  }
  // Several questions, or a multiple choice, need a closing Enter. A lone single choice ends with
  // its digit or with the Enter after its text.
  if ((qs.size() > 1 || qs[0].multiSelect) && !steps.empty()) steps.push_back({"Enter"});
  return steps;
}

// lock and panes are kept as references and must outlive this object. sink may be null; tmux and
// clock are used unchecked.
Prompts::Prompts(std::mutex& lock, PromptPanes& panes, std::shared_ptr<mux::Runner> tmux,
                 std::shared_ptr<Clock> clock, std::shared_ptr<Sink> sink)
    : mu_(lock), panes_(panes), tmux_(std::move(tmux)), clock_(std::move(clock)), sink_(std::move(sink)) {}

// The pointer leads into prompts_ and stays valid until forget erases that record, so use it only
// while the lock is held.
PromptState* Prompts::of(const paneState& ps) {
  if (ps.prompt.id.empty()) return nullptr;
  auto it = prompts_.find(ps.prompt.id);
  return it == prompts_.end() ? nullptr : &it->second;
}

const Prompt* Prompts::open(const paneState& ps) const {
  if (ps.prompt.id.empty()) return nullptr;
  auto it = prompts_.find(ps.prompt.id);
  return it == prompts_.end() || it->second.ended ? nullptr : &it->second.p;
}

// The first reason wins; ending twice does nothing. ps.prompt.id is left in place, so of still
// finds the ended prompt, and lastDesk is what lets revive bring it back.
void Prompts::end(paneState& ps, const std::string& reason) {
  if (ps.prompt.id.empty()) return;
  auto it = prompts_.find(ps.prompt.id);
  if (it == prompts_.end() || it->second.ended) return;
  it->second.ended = true;
  it->second.reason = reason;
  it->second.endedAt = panes_.ms();
  it->second.goneAt = 0;
  if (reason == "answered-desk") ps.prompt.lastDesk = it->first;
  if (sink_) sink_->PromptCleared(panes_.view(ps, panes_.ms()), it->first, reason);
}

// Age counts from createdAt, not from the end. A record being answered is spared, so carryOut can
// still note its result.
void Prompts::forget(int64_t before) {
  std::erase_if(prompts_, [&](const auto& kv) {
    return kv.second.ended && !kv.second.answering && kv.second.p.createdAt < before;
  });
}

// Replaces ps.prompt.id without ending the previous prompt, so an open one must be ended first:
// forget drops only ended records.
void Prompts::show(paneState& ps, const Parsed& parse) {
  int64_t now = panes_.ms();
  std::string id = newID();
  PromptState st;
  st.p.id = id;
  st.p.kind = parse.Kind;
  st.p.title = parse.Title;
  st.p.question = parse.Question;
  st.p.detail = parse.Detail;
  st.p.options = parse.Options;
  st.p.allowText = parse.AllowText;
  st.p.createdAt = now;
  st.p.agent = ps.pub.agent.empty() ? "other" : ps.pub.agent;
  st.pane = ps.pub.id;
  st.fingerprint = parse.Fingerprint;
  st.parsed = parse;
  // A permission request from the hooks counts for 60 seconds. Its summary goes above the detail
  // unless the screen already contains it, and the result is cut to 4000 again.
  if (!ps.prompt.permTool.empty() && now - ps.prompt.permAt < 60000) {
    st.p.tool = ps.prompt.permTool;
    std::string sum(trim(ps.prompt.permSummary));
    if (!sum.empty() && st.p.detail.find(sum) == std::string::npos)
      st.p.detail = cutText(st.p.detail.empty() ? sum : sum + "\n" + st.p.detail, 4000);
  }
  // Runs after the permission step, so a matching AskUserQuestion call decides the tool name.
  if (auto qs = askFor(ps.prompt.ask, parse, now)) {
    st.p.questions = std::move(*qs);
    st.p.tool = "AskUserQuestion";
  }
  prompts_[id] = std::move(st);
  ps.prompt.id = id;
  if (ps.turn.start == 0) ps.turn.start = now;
  panes_.setState(ps, "waiting", "screen", now);
  if (sink_) sink_->PromptOpened(panes_.view(ps, now), prompts_[id].p);
}

// Reopens the prompt under its old id, so clients see the same question and not a second one. It
// must have ended at the desk within the last 30000 ms, with the agent not having moved on since.
bool Prompts::revive(paneState& ps, const Parsed& parse) {
  int64_t now = panes_.ms();
  if (ps.prompt.lastDesk.empty()) return false;
  auto it = prompts_.find(ps.prompt.lastDesk);
  if (it == prompts_.end()) return false;
  auto& st = it->second;
  if (!st.ended || st.reason != "answered-desk" || now - st.endedAt > 30000) return false;
  if (ps.prompt.movedOn >= st.endedAt || !Same(st.parsed, parse)) return false;
  st.ended = false;
  st.reason.clear();
  st.endedAt = 0;
  st.parsed = parse;
  st.fingerprint = parse.Fingerprint;
  st.goneAt = 0;
  // Keys are refreshed by position, so they are taken over only when the option counts agree.
  if (st.p.options.size() == parse.Options.size())
    for (std::size_t i = 0; i < parse.Options.size(); ++i) st.p.options[i].Keys = parse.Options[i].Keys;
  ps.prompt.id = it->first;
  ps.prompt.lastDesk.clear();
  if (ps.turn.start == 0) ps.turn.start = now;
  panes_.setState(ps, "waiting", "screen", now);
  if (sink_) sink_->PromptOpened(panes_.view(ps, now), st.p);
  return true;
}

// The latest PreToolUse replaces the pending call, and one that does not parse clears it, so
// askFor cannot match outdated questions. The tool's name is not checked here.
void Prompts::noteAsk(paneState& ps, const std::string& event, const Json& data, int64_t now) {
  if (event == "PreToolUse") {
    auto in = data.find("tool_input");
    auto qs = in != data.end() ? parseAsk(*in) : std::nullopt;
    if (qs)
      ps.prompt.ask = AskCall{std::move(*qs), now};
    else
      ps.prompt.ask.reset();
  } else if (event == "PostToolUse" || event == "PostToolUseFailure") {
    ps.prompt.ask.reset();
  }
}

bool Prompts::typeSteps(const std::string& pane, const std::vector<Step>& steps, std::chrono::milliseconds gap) {
  // One deadline covers the whole run: four steps 150 ms apart get 600 ms plus 5 s.
  auto deadline = clock_->steady() + gap * steps.size() + 5s;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) clock_->sleep(gap);
    std::vector<std::string> args{"send-keys", "-t", pane};
    const Step& s = steps[i];
    // Literal text after "--", so a line that starts with "-" is never read as options.
    if (s.size() == 2 && s[0] == "-l")
      args.insert(args.end(), {"-l", "--", s[1]});
    else
      args.insert(args.end(), s.begin(), s.end());
    // Each command gets only the time that is left. After a failure the keys already sent stay in
    // the pane.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->steady());
    if (left <= 0ms || !tmux_->Run(Ctx().with_timeout(left), args)) return false;
  }
  return true;
}

// Answers one prompt from start to finish. build runs twice: first to reject a bad answer before
// the pane is touched, then on the refreshed keys. Locks are taken in the order own, then mu_, and
// mu_ is released around captures, sleeps and typing, so every block that takes it again must look
// the prompt up anew.
Result<Json> Prompts::carryOut(const std::string& id, const std::string& key,
                                       const std::function<std::optional<std::vector<Step>>(const Prompt&)>& build,
                                       std::chrono::milliseconds gap) {
  // A shared copy, so the mutex outlives its record if forget erases it while this call waits.
  std::shared_ptr<std::mutex> own;
  {
    std::lock_guard lk(mu_);
    auto it = prompts_.find(id);
    if (it == prompts_.end()) return fail(Error(ErrorKind::NotFound, "no such prompt"));
    own = it->second.mu;
  }
  // A second answer to the same prompt waits here until the first has finished, then finds the
  // prompt ended below.
  std::lock_guard answering(*own);
  Prompt copy;
  std::string pane, agent;
  std::optional<Parsed> was;
  {
    std::lock_guard lk(mu_);
    auto it = prompts_.find(id);
    if (it == prompts_.end()) return fail(Error(ErrorKind::NotFound, "no such prompt"));
    auto& st = it->second;
    if (st.ended) {
      // Repeating the same answer succeeds without typing again; a different one is a conflict.
      if (st.reason == "answered-phone" && st.answer == key) return Json{{"ok", true}, {"id", id}, {"already", true}};
      return fail(Error(ErrorKind::Conflict, "answered", st.reason));
    }
    copy = st.p;
    pane = st.pane;
    agent = st.p.agent;
  }
  if (!build(copy)) return fail(Error(ErrorKind::BadInput, "bad answer"));
  std::optional<Parsed> found;
  // Up to four captures, 300 ms apart, since a screen caught in the middle of a redraw may not
  // parse.
  for (int i = 0; i < 4; ++i) {
    if (i) clock_->sleep(300ms);
    auto screen = panes_.capture(pane);
    if (screen) found = ParseScreen(*screen, agent);
    if (found) break;
  }
  std::vector<Step> steps;
  {
    std::lock_guard lk(mu_);
    auto it = prompts_.find(id);
    if (it == prompts_.end()) return fail(Error(ErrorKind::NotFound, "no such prompt"));
    auto& st = it->second;
    bool shown = found && (found->Fingerprint == st.fingerprint || Same(st.parsed, found));
    // Two permission dialogs can share the end of their text: the keys would
    // approve the next command. Only the very same dialog is answered.
    if (shown && st.p.kind == "permission")
      shown = found->Fingerprint == st.fingerprint && st.parsed && found->Body == st.parsed->Body;
    if (shown) {
      st.parsed = found;
      st.fingerprint = found->Fingerprint;
      st.goneAt = 0;
      // The cursor may have moved since the prompt opened: an option that was two "Up" away may
      // now be one.
      if (st.p.options.size() == found->Options.size())
        for (std::size_t i = 0; i < found->Options.size(); ++i) st.p.options[i].Keys = found->Options[i].Keys;
    }
    paneState* ps = panes_.find(pane);
    if (shown && ps && !st.ended) {
      // Set before mu_ is released, so forget leaves the record alone during typing.
      st.answering = true;
      steps = *build(st.p);
    } else {
      // The question is no longer there, so somebody answered it at the desk. The pane goes back
      // to "working" only if no question is found; a different one keeps it waiting.
      if (ps) {
        if (ps->prompt.id == id) end(*ps, "answered-desk");
        if (ps->pub.state == "waiting" && !found) panes_.setState(*ps, "working", "screen", panes_.ms());
        panes_.publish(*ps);
      }
      if (st.ended && st.reason == "answered-phone" && st.answer == key)
        return Json{{"ok", true}, {"id", id}, {"already", true}};
      return fail(Error(ErrorKind::Conflict, "stale"));
    }
  }
  bool typed = typeSteps(pane, steps, gap);
  bool confirmed = false;
  if (typed) {
    auto until = clock_->steady() + 2s;
    std::optional<Parsed> was2;
    {
      std::lock_guard lk(mu_);
      if (auto it = prompts_.find(id); it != prompts_.end()) was2 = it->second.parsed;
    }
    // Confirmed once the question is gone or another has replaced it, polled every 150 ms for up
    // to 2 s. An unreadable pane ends the wait unconfirmed.
    while (clock_->steady() < until) {
      clock_->sleep(150ms);
      auto screen = panes_.capture(pane);
      if (!screen) break;
      auto now = ParseScreen(*screen, agent);
      if (!now || !was2 || (now->Fingerprint != was2->Fingerprint && !Same(was2, now))) {
        confirmed = true;
        break;
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    auto sit = prompts_.find(id);
    if (sit == prompts_.end()) return Json{{"ok", true}, {"id", id}, {"confirmed", confirmed}};
    auto& st = sit->second;
    st.answering = false;
    st.answer = key;
    paneState* ps = panes_.find(pane);
    // While the keys were typed the pane may have moved on to another prompt. Then only this
    // record is marked, without touching the pane's state or telling the sink.
    if (ps && ps->prompt.id == id) {
      end(*ps, "answered-phone");
      if (ps->pub.state == "waiting") panes_.setState(*ps, "working", "screen", panes_.ms());
      panes_.publish(*ps);
    } else if (!st.ended) {
      st.ended = true;
      st.reason = "answered-phone";
      st.endedAt = panes_.ms();
    }
  }
  // Called after mu_ is released, as PromptPanes requires for captures.
  panes_.captureSoon(pane);
  if (!typed) return Json{{"ok", true}, {"id", id}, {"confirmed", false}};
  return Json{{"ok", true}, {"id", id}, {"confirmed", confirmed}};
}

Result<Json> Prompts::answer(const std::string& id, std::optional<int> option, std::optional<std::string> text) {
  // The lambda may refer to the parameters because carryOut calls it only before returning.
  return carryOut(id, answerKey(option, text), [&](const Prompt& p) { return answerKeys(option, text, p); }, 150ms);
}

Result<Json> Prompts::answerSteps(const std::string& id, const std::vector<AskAnswer>& answers) {
  Json list = Json::array();
  for (const auto& a : answers) list.push_back(Json{{"options", a.options}, {"text", a.text}});
  // The prefix keeps these keys apart from those of answerKey, which start with a digit or "-".
  std::string key = std::string("ask") + '\0' + list.dump();
  return carryOut(
      id, key,
      [&](const Prompt& p) -> std::optional<std::vector<Step>> {
        // A prompt without AskUserQuestion questions makes this a bad answer.
        if (p.questions.empty()) return std::nullopt;
        return askKeys(p.questions, answers);
      },
      1000ms);
}

}  // namespace kelm::watch
