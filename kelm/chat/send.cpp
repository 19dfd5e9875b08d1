// Typing into a pane as at its keyboard, and pressing the keys that stop a
// turn. Everything that can be checked is checked before the first key.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/chat/input.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/chat/transcript.hpp"

namespace kelm::chat {

namespace {

using std::chrono::milliseconds;

// The first limit counts bytes of the raw body, the second characters of the cleaned text.
constexpr std::size_t kBodyMax = 262144;
constexpr std::size_t kTextMax = 16000;
constexpr milliseconds kSlashPause{16}, kClearPause{40}, kEnterPause{120};
// kConfirmWithin runs from before the first key, so slow typing uses it up; kSubmitTrust runs from
// the moment a submit is noticed.
constexpr milliseconds kConfirmWithin{5000}, kSubmitTrust{1500}, kPoll{100};
constexpr milliseconds kSendLimit{30000}, kStopLimit{10000}, kStopGap{150};

// Narrower than stopKeys: gemini can be stopped but not typed into.
const std::vector<std::string> kTypable{"claude", "codex", "opencode", "pi"};

// An empty list means the agent cannot be stopped this way; stop turns it into a refusal.
std::vector<std::string> stopKeys(const std::string& agent) {
  if (agent == "opencode") return {"Escape", "Escape"};
  if (agent == "claude" || agent == "codex" || agent == "gemini" || agent == "pi") return {"Escape"};
  return {};
}

// Enter would submit the message, so line breaks inside it go in as another key.
std::string newlineKey(std::string_view agent) {
  return agent == "codex" || agent == "pi" ? "C-j" : "M-Enter";
}

// A map answer with its keys in ascending order.
Json sorted(Json j) {
  Json out = Json::object();
  for (const auto& k : sortedKeys(j)) out[k] = std::move(j[k]);
  return out;
}

// Plain comparisons, since std::isspace is undefined for negative values, which the bytes of a
// UTF-8 character can be when char is signed.
bool spaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Drops all white space, so that line wrapping and padding on the screen do not count when texts
// are compared: "a b\n c" gives "abc".
std::string squeeze(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (spaceByte(s[i])) {
      ++i;
    } else if (s.substr(i).starts_with("\u00a0")) {
      // The no-break space is two bytes in UTF-8.
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Sleeps in slices of at most 10 ms so that a stop request ends the wait early. The time limit of
// ctx is not looked at here.
void pause(const mux::Ctx& ctx, milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.stop().stop_requested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        milliseconds(10), until - std::chrono::steady_clock::now()));
}

// One send-keys call that empties the box, with as many C-u as C-k. Text with one line break
// counts as 2 lines, so n is 10 and each key is pressed 19 times; the cap of 40 bounds it at 79.
// An empty text still gives 17 of each.
std::vector<std::string> clearKeys(const std::string& pane, std::string_view boxText) {
  int lines = int(std::count(boxText.begin(), boxText.end(), '\n')) + 1;
  int n = std::min(lines + 8, 40);
  std::vector<std::string> args{"send-keys", "-t", pane};
  for (int i = 0; i < 2 * n - 1; ++i) args.push_back("C-u");
  for (int i = 0; i < 2 * n - 1; ++i) args.push_back("C-k");
  return args;
}

// The confirmation watcher: a follower on the transcript from the mark on.
struct watcher {
  std::string agent;
  // The transcript's path and the offset in it from before the typing. The offset means nothing
  // for another path.
  std::optional<std::pair<std::string, int64_t>> mark;
  std::optional<Follower> fol;
  std::string folPath;
  std::unique_ptr<Decoder> dec;

  // Returns the id of the first message that shows a submit, or "" when there is none yet. The
  // follower and decoder live on between calls, so each call reads on from where the last one
  // ended.
  std::string look(const std::string& path) {
    if (path.empty()) return "";
    if (!fol || folPath != path) {
      fol.reset();
      // A transcript other than the marked one is read from its start.
      auto f = NewFollower(path, mark && mark->first == path ? mark->second : 0);
      if (!f) return "";
      fol = std::move(*f);
      folPath = path;
      // An agent without a decoder gets null here; look then finds nothing, and confirm is left
      // with the submit signal and the deadline.
      dec = newDecoder(agent == "codex" ? "codex" : agent == "claude" ? "claude" : "");
    }
    if (!dec) return "";
    std::vector<Line> lines;
    if (auto r = fol->Read(lines); !r) {
      // Dropping the follower makes the next look open the file again, with a new decoder to match
      // the repeated lines.
      fol.reset();
      return "";
    }
    for (const auto& l : lines) {
      auto d = dec->decode(l.Data, l.Off);
      if (!d.message) continue;
      // User messages that carry only tool results have no text block and do not count. A slash
      // command may show up as a system message with a command block instead.
      for (const auto& b : d.message->blocks)
        if ((d.message->role == "user" && b.type == "text") || (d.message->role == "system" && b.type == "command"))
          return d.message->id;
    }
    return "";
  }
};

// Without a mark, because the path is empty or the file cannot be opened, the watcher reads from
// offset 0.
std::optional<std::pair<std::string, int64_t>> markOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::pair<std::string, int64_t>> m;
  if (::fstat(fd, &st) == 0) m.emplace(path, lineEnd(fd, st.st_size));
  ::close(fd);
  return m;
}

}  // namespace

// Line breaks are made uniform first, because the second pass drops control bytes and would lose a
// lone carriage return. "a\r\nb\tc\n" becomes "a\nb", four spaces and "c". What remains can be
// typed without a control byte acting as a key.
std::string cleanMessage(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Steps by whole characters, so the bytes of a longer one are never mistaken for controls.
    std::size_t n = utf8_step(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    if (n == 1 && b == '\n') {
      out.push_back('\n');
    } else if (n == 1 && b == '\t') {
      out += "    ";
    } else if (n == 1 && (b < 32 || b == 127)) {
      // dropped
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // the C1 controls, 128 to 159
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  // Only line breaks are trimmed at the ends; spaces stay.
  std::size_t a = out.find_first_not_of('\n');
  if (a == std::string::npos) return "";
  return out.substr(a, out.find_last_not_of('\n') + 1 - a);
}

// A one-line slash command is typed one character at a time up to its first space, and the rest at
// once: "/model x" gives six steps and then " x". Other text goes line by line, including several
// lines that start with "/".
std::vector<step> typingSteps(std::string_view agent, std::string_view text) {
  std::vector<step> steps;
  if (text.find('\n') == std::string_view::npos && text.starts_with("/")) {
    auto sp = text.find(' ');
    std::string_view word = text.substr(0, sp);
    for (std::size_t i = 0; i < word.size();) {
      std::size_t n = utf8_step(word, i);
      // -l makes tmux type the text literally, so a word such as "Enter" is not taken for a key,
      // and -- keeps text that starts with "-" from being read as an option.
      steps.push_back({{"-l", "--", std::string(word.substr(i, n))}, kSlashPause});
      i += n;
    }
    if (sp != std::string_view::npos) steps.push_back({{"-l", "--", " " + std::string(text.substr(sp + 1))}, kSlashPause});
    return steps;
  }
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The key goes between lines, and empty lines add no text step: "a\n\nb" gives "a", two
    // newline keys and "b".
    if (!first) steps.push_back({{newlineKey(agent)}, milliseconds(0)});
    if (!line.empty()) steps.push_back({{"-l", "--", std::string(line)}, milliseconds(0)});
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return steps;
}

// Two empty texts are not the same, so an empty expectation never matches a box.
bool SameText(std::string_view a, std::string_view b) {
  std::string x = squeeze(a);
  return !x.empty() && x == squeeze(b);
}

// Known reasons get a sentence of their own. Others fall back to the status and error, such as
// "409 refused (moved)", or to the status alone when there is no error text.
std::string RefusalWords(int status, const Json& answer) {
  auto str = [&](const char* k) {
    auto it = answer.is_object() ? answer.find(k) : answer.end();
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string reason = str("reason"), err = str("error");
  if (reason == "gone") return "its pane is gone";
  if (reason == "sending") return "another message is being typed into it";
  if (reason == "no-agent") return "no agent runs in that pane";
  if (reason == "no-input") return "no input box on its screen: a trust, login or other full-screen prompt there?";
  if (reason == "prompt-pending") return "it is asking something first";
  if (reason == "busy-input") {
    std::string t = str("typed");
    std::replace(t.begin(), t.end(), '\n', ' ');
    // Longer texts are cut at 60 characters, not bytes, so no character is split.
    if (utf8_length(t) > 60) t = t.substr(0, utf8_prefix(t, 60)) + "…";
    return "its input box has text in it (" + quote(t) + "), which kelm does not type over";
  }
  if (err.empty()) return std::to_string(status);
  if (!reason.empty()) return std::to_string(status) + " " + err + " (" + reason + ")";
  return std::to_string(status) + " " + err;
}

std::string RefusalWords(const Error& e) { return RefusalWords(httpd::statusOf(e.kind()), httpd::errorBody(e)); }

// Never waits: false means another call is writing to the pane. Only a caller that got true may
// unlock it.
bool Service::lockPane(const std::string& pane) {
  std::lock_guard l(mu_);
  return writing_.insert(pane).second;
}

void Service::unlockPane(const std::string& pane) {
  std::lock_guard l(mu_);
  writing_.erase(pane);
}

// In copy mode tmux takes the keys itself and the agent would not get them. False means that tmux
// could not be asked, which callers report as "gone"; a failed cancel is ignored.
bool Service::leaveCopyMode(const mux::Ctx& ctx, const std::string& pane) {
  auto mode = o_.Tmux->Run(ctx, {"display-message", "-p", "-t", pane, "#{pane_in_mode}"});
  if (!mode) return false;
  if (trim(*mode) == "1") (void)o_.Tmux->Run(ctx, {"send-keys", "-t", pane, "-X", "cancel"});
  return true;
}

namespace {

struct paneLock {
  Service* s;
  std::string pane;
  std::function<void()> release;
  ~paneLock() {
    if (release) release();
  }
  // Clears release so that the destructor does not run it again, which could free a lock that
  // another call has taken since.
  void unlock() {
    if (release) release();
    release = nullptr;
  }
};

// A refusal answers 409 with its own fields beside the reason, keys sorted.
std::unexpected<Error> refused(std::string_view reason, Json extra = Json::object()) {
  // Set after the caller's fields, so these two keys win.
  extra["error"] = "refused";
  extra["reason"] = reason;
  return fail(Error(ErrorKind::Conflict, "refused", std::string(reason)).with_details(sorted(std::move(extra))));
}

std::unexpected<Error> badInput(std::string text) { return fail(Error(ErrorKind::BadInput, std::move(text))); }

}  // namespace

// Once typing has begun, a failed step answers "unknown" instead of a refusal, since part of the
// text may already be in the box. The request's context is cut to kSendLimit for the typing, while
// confirm gets the uncut one.
Result<Json> Service::send(const mux::Ctx& reqCtx, const std::string& pane, std::string_view rawBody,
                           const std::string& replace) {
  // A body cut at the limit no longer decodes.
  rawBody = rawBody.substr(0, std::min(rawBody.size(), kBodyMax));
  // Depth is checked before parsing, and parsing without exceptions gives a discarded value for
  // bad JSON.
  Json body = json_deeper_than(rawBody, 64) ? Json(Json::value_t::discarded) : Json::parse(rawBody, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string())
    return badInput("bad body");
  std::string mode;
  bool force = false;
  if (auto it = body.find("mode"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return badInput("bad body");
    mode = it->get<std::string>();
  }
  if (auto it = body.find("force"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return badInput("bad body");
    force = it->get<bool>();
  }
  if (mode.empty()) mode = "send";
  if (mode != "send" && mode != "type_only") return badInput("bad mode");
  // Emptiness and length are judged on the cleaned text, the one that gets typed; a tab counts as
  // four characters by then.
  std::string text = cleanMessage(body["text"].get<std::string>());
  if (squeeze(text).empty()) return badInput("empty");
  if (utf8_length(text) > kTextMax)
    return fail(Error(ErrorKind::TooLarge, "too long").with_details(Json{{"error", "too long"}, {"max", kTextMax}}));

  std::optional<PaneSource> src;
  if (o_.Source) src = o_.Source(pane);
  if (!src || src->Source.Agent.empty()) return refused("no-agent");
  const std::string agent = src->Source.Agent;
  if (std::find(kTypable.begin(), kTypable.end(), agent) == kTypable.end())
    return refused("unsupported-agent", Json{{"agent", agent}});
  if (!src->MovedTo.empty()) return refused("moved", Json{{"movedTo", src->MovedTo}});

  if (!lockPane(pane)) return refused("sending");
  paneLock lock{this, pane, [this, pane] { unlockPane(pane); }};
  if (o_.Pending && o_.Pending(pane)) return refused("prompt-pending");
  mux::Ctx ctx = reqCtx.with_timeout(kSendLimit);
  if (!leaveCopyMode(ctx, pane)) return refused("gone");
  auto screen = o_.Tmux->Run(ctx, {"capture-pane", "-p", "-e", "-t", pane});
  if (!screen) return refused("gone");
  InputBox box = ReadInput(*screen, agent);
  if (!box.found) return refused("no-input");
  // Text in the box is overwritten only with force or when it matches what the caller expects to
  // find there.
  if (!box.text.empty() && !force && !(!replace.empty() && SameText(box.text, replace)))
    return refused("busy-input", Json{{"typed", box.text}});
  // Asked again because a prompt may have come up while the screen was read.
  if (o_.Pending && o_.Pending(pane)) return refused("prompt-pending");

  bool working = o_.Working && o_.Working(pane);
  // The mark and t0 must be taken before the first key, so that whatever this send causes lies
  // after both.
  auto mark = markOf(resolve(pane).path);
  auto t0 = Clock::now();
  if (!o_.Tmux->Run(ctx, clearKeys(pane, box.text))) return refused("gone");
  pause(ctx, kClearPause);

  for (const auto& s : typingSteps(agent, text)) {
    std::vector<std::string> args{"send-keys", "-t", pane};
    args.insert(args.end(), s.args.begin(), s.args.end());
    if (!o_.Tmux->Run(ctx, args)) return Json{{"delivered", "unknown"}, {"error", "typing failed"}};
    if (s.pause.count() > 0) pause(ctx, s.pause);
  }
  // Returns before Enter and leaves the text in the box.
  if (mode == "type_only") return Json{{"typed", true}};

  pause(ctx, kEnterPause);
  // The agent may have exited while we typed: its shell would run a line
  // made of what was typed. Enter only goes to a box of the same agent.
  auto again = o_.Tmux->Run(ctx, {"capture-pane", "-p", "-e", "-t", pane});
  if (!again || !ReadInput(*again, agent).found) {
    if (again) (void)o_.Tmux->Run(ctx, clearKeys(pane, text));
    return refused("gone");
  }
  if (!o_.Tmux->Run(ctx, {"send-keys", "-t", pane, "Enter"}))
    return Json{{"delivered", "unknown"}, {"error", "enter failed"}};
  // Confirming can take seconds and presses no keys, so others may type meanwhile.
  lock.unlock();

  Json a = confirm(reqCtx, pane, agent, mark, t0);
  if (a.value("delivered", Json()) == "unknown" && working) a["working"] = true;
  return sorted(std::move(a));
}

// The best proof is a message in the transcript, which also gives its id; next comes a submit
// reported after t0. Even when t0 + 5 s has already passed, one look is made before giving up.
Json Service::confirm(const mux::Ctx& ctx, const std::string& pane, const std::string& agent,
                      const std::optional<std::pair<std::string, int64_t>>& mark, Clock::time_point t0) {
  watcher w{agent, mark, std::nullopt, "", nullptr};
  auto deadline = t0 + kConfirmWithin;
  std::optional<Clock::time_point> seen;
  while (true) {
    // Resolved on each round, because the pane's transcript can appear or change after the submit.
    std::string path = resolve(pane).path;
    if (auto id = w.look(path); !id.empty()) return Json{{"delivered", true}, {"messageId", id}};
    if (!seen && o_.Submitted && o_.Submitted(pane) > t0) seen = Clock::now();
    // A submit alone is trusted after 1.5 s, which leaves the transcript time to supply the id, or
    // at once when there is no transcript to wait for.
    if (seen && (path.empty() || Clock::now() - *seen >= kSubmitTrust)) return Json{{"delivered", true}};
    if (Clock::now() >= deadline) return Json{{"delivered", seen ? Json(true) : Json("unknown")}};
    if (ctx.done()) return Json{{"delivered", "unknown"}};
    pause(ctx, kPoll);
    if (ctx.done()) return Json{{"delivered", "unknown"}};
  }
}

// Does not look for an input box or a turn in progress: the keys are sent either way, and
// "working" tells the state just before them. A failure at the second key also answers "gone",
// with the first already pressed.
Result<Json> Service::stop(const std::string& pane) {
  std::optional<PaneSource> src;
  if (o_.Source) src = o_.Source(pane);
  if (!src || src->Source.Agent.empty()) return refused("no-agent");
  auto keys = stopKeys(src->Source.Agent);
  if (keys.empty()) return refused("unsupported-agent", Json{{"agent", src->Source.Agent}});
  if (!lockPane(pane)) return refused("sending");
  paneLock lock{this, pane, [this, pane] { unlockPane(pane); }};
  mux::Ctx ctx = mux::Ctx().with_timeout(kStopLimit);
  bool working = o_.Working && o_.Working(pane);
  if (!leaveCopyMode(ctx, pane)) return refused("gone");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) pause(ctx, kStopGap);
    if (!o_.Tmux->Run(ctx, {"send-keys", "-t", pane, keys[i]})) return refused("gone");
  }
  return Json{{"keys", keys}, {"ok", true}, {"working", working}};
}

// Builds the same JSON body a request would carry, so send applies the same checks. Invalid UTF-8
// is replaced, where dump would by default throw.
Result<Json> Service::deliver(const mux::Ctx& ctx, const std::string& pane, const std::string& text,
                              const std::string& over) {
  if (!o_.Tmux) return fail(Error(ErrorKind::NotBuilt, "kelm cannot type into panes here"));
  if (!validPane(pane)) return badInput("bad pane");
  return send(ctx, pane, Json{{"text", text}}.dump(-1, ' ', false, Json::error_handler_t::replace), over);
}

// With nothing to type over, a box that holds text is refused.
Result<Json> Service::Deliver(const mux::Ctx& ctx, const std::string& pane, const std::string& text) {
  return deliver(ctx, pane, text, "");
}

Result<Json> Service::DeliverOver(const mux::Ctx& ctx, const std::string& pane, const std::string& text,
                                  const std::string& over) {
  return deliver(ctx, pane, text, over);
}

}  // namespace kelm::chat
