/*
 * Turns the watch engine's notices into batched POSTs whose readable part is encrypted per device.
 * The notice methods fill a pending and push it onto a bounded queue, except state changes, which
 * overwrite one held event; both wake Run. Run calls flush, which repeats take, refreshKeys, build
 * and send until nothing is due. build writes the routing fields in the clear and seals the text
 * from sealedBody for the known device keys. mu_ guards the queue, held state, wake flag and
 * logged keys; the device keys and quiet time are used without it and belong to Run's thread.
 */
#include "kelm/watch/sender.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::watch {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKeysBody = 1 << 20;
// Applies to one request, so a send with retries can take several times this long.
constexpr std::chrono::milliseconds kCallLimit = 10s;
// Three bytes in UTF-8 but one character: byte cuts leave room for 3 (397 + 3 = 400), character
// cuts for 1 (119 + 1 = 120).
const char* const kEllipsis = "\xe2\x80\xa6";

// Objects built from maps go out with their keys in ascending order.
Json sorted(const Json& o) {
  // Orders the top level only. A nested object keeps the order it already has, which is why
  // usageSealed sorts its inner object separately.
  std::vector<std::string> keys;
  keys.reserve(o.size());
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = o.at(k);
  return out;
}

// Invalid UTF-8 (a pane title, a session name) as U+FFFD, so the body encodes.
void cleanStrings(Json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    bool bad = false;
    // A step of 1 on a byte of 0x80 or above marks a byte that starts no valid character. This
    // first pass only looks, so a valid string is not rebuilt.
    for (std::size_t i = 0; i < s.size() && !bad; i += utf8_step(s, i))
      bad = utf8_step(s, i) == 1 && (unsigned char)s[i] >= 0x80;
    if (!bad) return;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = utf8_step(s, i);
      // One replacement per bad byte: 'a', 0xFF, 'b' grows from 3 bytes to 5.
      if (n == 1 && (unsigned char)s[i] >= 0x80) out += "\xef\xbf\xbd";
      else out.append(s, i, n);
      i += n;
    }
    s = std::move(out);
  } else if (j.is_structured()) {
    for (auto& v : j) cleanStrings(v);
  }
}

// With the replace handler, dump writes U+FFFD for invalid UTF-8 where the default handler would
// throw. Sealed plaintexts depend on this, because cleanStrings runs on the finished request body
// and sees them only as ciphertext.
std::string encode(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Longer than over bytes: the first keep bytes (whole characters) and "…".
std::string cutOverBytes(std::string_view s, std::size_t keep, std::size_t over) {
  // The result stays within over as long as keep + 3 <= over. With 197 and 200, a 200-byte text is
  // returned whole and a 201-byte one becomes at most 197 bytes plus the ellipsis.
  if (s.size() <= over) return std::string(s);
  return std::string(cutBytes(s, keep)) + kEllipsis;
}

// Longer than over characters: the first keep characters and "…".
std::string cutOverChars(std::string_view s, std::size_t keep, std::size_t over) {
  if (utf8_length(s) <= over) return std::string(s);
  return std::string(s.substr(0, utf8_prefix(s, keep))) + kEllipsis;
}

// Uses the time zone of the machine running the sender, not the device's. Milliseconds are
// dropped, and localtime_r fills the caller's own struct rather than a shared one.
std::tm localTime(int64_t unixMs) {
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string clockText(const std::tm& tm) { return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min); }

// What every plaintext has.
Json plainHead(const pending& e, const std::string& machine) {
  return Json{{"v", 1}, {"type", e.typ}, {"machine", machine}, {"session", e.pane.session}, {"paneId", e.pane.id}};
}

struct sealedOption {
  std::string label, description;
  bool input = false;
};

// The prompt as a device shows it.
struct sealedPrompt {
  std::string id, kind, title, question, detail;
  std::vector<sealedOption> options;
  bool allowText = false;
  int64_t createdAt = 0;
  // The number of questions in the prompt; json() leaves it out when it is zero.
  int steps = 0;
  // True when at least one question accepts several answers; json() writes it only then.
  bool multi = false;

  explicit sealedPrompt(const Prompt& p)
      : id(p.id), kind(p.kind), title(p.title), question(p.question), detail(p.detail), allowText(p.allowText),
        createdAt(p.createdAt), steps(int(p.questions.size())) {
    options.reserve(p.options.size());
    for (const auto& o : p.options) options.push_back({o.Label, o.Description, o.Input});
    for (const auto& q : p.questions) multi = multi || q.multiSelect;
  }
  // Optional fields are left out instead of being sent empty or false, which also saves bytes
  // against the size limit in promptSealed.
  Json json() const {
    Json opts = Json::array();
    for (const auto& o : options) {
      Json j{{"label", o.label}};
      if (!o.description.empty()) j["description"] = o.description;
      if (o.input) j["input"] = true;
      opts.push_back(std::move(j));
    }
    Json j{{"id", id},          {"kind", kind},           {"title", title},
           {"question", question}, {"detail", detail},    {"options", std::move(opts)},
           {"allowText", allowText}, {"createdAt", createdAt}};
    if (steps) j["steps"] = steps;
    if (multi) j["multi"] = true;
    return j;
  }
  // A prompt's body: its detail cut to 400 bytes, else its question.
  std::string body() const { return detail.empty() ? question : cutOverBytes(detail, 397, 400); }
};

// Shrinks the prompt until its encoded JSON fits kSealedPromptBytes, giving up the detail first,
// then the option descriptions, then part of the question, then long labels and the title. The
// text is encoded again after each cut because escaping, and the copy of the detail or question in
// the body, make the saving hard to predict.
std::string promptSealed(const pending& e, const std::string& machine) {
  sealedPrompt sp(e.prompt);
  auto encoded = [&] {
    Json j = plainHead(e, machine);
    j["title"] = e.prompt.title;
    j["body"] = sp.body();
    j["prompt"] = sp.json();
    return encode(sorted(j));
  };
  while (true) {
    std::string text = encoded();
    if (text.size() <= kSealedPromptBytes) return text;
    // Aims 8 bytes below the limit, so excess is at least 9 here and every cut of the detail or
    // question makes real progress; the loop therefore ends.
    std::size_t excess = text.size() - (kSealedPromptBytes - 8);
    if (!sp.detail.empty()) {
      // The extra 3 pays for the ellipsis. With a 2250-byte text, excess is 108; a 500-byte detail
      // keeps 389 bytes and ends at 392 with the ellipsis. The comparison comes first because the
      // subtraction is unsigned and would wrap.
      std::size_t keep = sp.detail.size() > excess + 3 ? sp.detail.size() - excess - 3 : 0;
      keep = cutBytes(sp.detail, keep).size();
      // A remainder of 3 bytes or less is dropped entirely. An empty detail also makes body() fall
      // back to the question.
      sp.detail = keep <= 3 ? std::string() : std::string(cutBytes(sp.detail, keep)) + kEllipsis;
      continue;
    }
    bool described = std::any_of(sp.options.begin(), sp.options.end(), [](auto& o) { return !o.description.empty(); });
    if (described) {
      for (auto& o : sp.options) o.description.clear();
      continue;
    }
    if (sp.question.size() >= 61) {
      // Never aims below 60 bytes, ellipsis included. A 200-byte question with an excess of 50
      // keeps 147 bytes and ends at 150. Since only questions of 61 bytes or more get here, the
      // result is always shorter than before.
      std::size_t to = std::max<std::size_t>(60, sp.question.size() > excess ? sp.question.size() - excess : 0) - 3;
      sp.question = std::string(cutBytes(sp.question, to)) + kEllipsis;
      continue;
    }
    for (auto& o : sp.options)
      if (o.label.size() > 40) o.label = std::string(cutBytes(o.label, 37)) + kEllipsis;
    if (sp.title.size() > 40) sp.title = std::string(cutBytes(sp.title, 37)) + kEllipsis;
    return encoded();
  }
}

}  // namespace

std::string_view cutBytes(std::string_view s, std::size_t n) {
  // Also keeps s[n] below in range. For 'a' followed by a two-byte character, n = 2 lands on the
  // continuation byte, backs up to 1 and returns just 'a'.
  if (n >= s.size()) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string machineState(const std::vector<SessionSummary>& sessions) {
  std::string best = "unknown";
  int rank = stateRank(best);
  // The comparison is strict, so the first of several equally ranked states is kept, and an empty
  // list gives "unknown".
  for (const auto& s : sessions)
    if (int r = stateRank(s.state); r > rank) {
      rank = r;
      best = s.state;
    }
  return best;
}

std::string docSealed(const pending& e, const std::string& machine) {
  std::string title = cutOverBytes(e.doc.Title, 197, 200);
  std::vector<std::string> from;
  for (const auto* part : {&e.pane.session, &e.pane.agent})
    if (!part->empty()) from.push_back(*part);
  Json j = plainHead(e, machine);
  // The prefix is added after the cut, so this title can be 5 bytes longer than the 200 allowed
  // for docTitle.
  j["title"] = "\xf0\x9f\x93\x84 " + title;
  // Session "work" and agent "x" give "from work · x"; an empty part is skipped together with its
  // separator.
  j["body"] = from.empty() ? std::string() : "from " + fmt::format("{}", fmt::join(from, " \xc2\xb7 "));
  j["docId"] = e.doc.ID;
  j["docTitle"] = title;
  return encode(sorted(j));
}

// The account label wins over the profile, and the name stands alone when both are empty. Agent
// name "A", label "work", window "weekly" and 91.6 percent give the title "A (work) weekly limit
// at 92%".
std::string usageSealed(const pending& e, const std::string& machine) {
  const auto& u = e.usage;
  std::string account = u.AgentName;
  if (!u.AccountLabel.empty()) account += " (" + u.AccountLabel + ")";
  else if (!u.Profile.empty()) account += " (" + u.Profile + ")";
  std::string window = u.WindowName;
  if (!u.Label.empty()) window += " " + u.Label;
  // The trailing space belongs to the window, so an empty window leaves no double space in the
  // title.
  if (!window.empty()) window += " ";
  std::string body;
  if (u.ResetsAt > 0) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::tm tm = localTime(u.ResetsAt);
    body = fmt::format("Resets {} {}", days[tm.tm_wday % 7], clockText(tm));
  }
  Json usage{{"agent", u.Agent}, {"window", u.Window}, {"minutes", u.Minutes}, {"level", u.Level},
             {"usedPercent", u.UsedPercent}};
  const std::pair<const char*, const std::string*> optional[] = {
      {"kind", &u.Kind}, {"label", &u.Label}, {"accountId", &u.AccountID},
      {"accountLabel", &u.AccountLabel}, {"plan", &u.Plan}, {"profile", &u.Profile}};
  for (auto [k, v] : optional)
    if (!v->empty()) usage[k] = *v;
  if (u.ResetsAt > 0) usage["resetsAt"] = u.ResetsAt;
  Json j = plainHead(e, machine);
  j["title"] = fmt::format("{} {}limit at {:.0f}%", account, window, u.UsedPercent);
  j["body"] = body;
  j["usage"] = sorted(usage);
  return encode(sorted(j));
}

std::string sealedBody(const pending& e, const std::string& machine) {
  if (e.typ == "prompt-opened") return promptSealed(e, machine);
  if (e.typ == "doc-ready") return docSealed(e, machine);
  if (e.typ == "usage-high") return usageSealed(e, machine);
  Json j = plainHead(e, machine);
  if (e.typ == "turn-done" || e.typ == "turn-delegated") {
    j["title"] = cutOverChars(e.pane.title, 119, 120);
    j["body"] = "";
  } else if (e.typ == "mux-restored") {
    const auto& r = e.restored;
    j["title"] = "tmux restored";
    std::string body = fmt::format("tmux stopped at {}. Restored {} {}: {}", clockText(localTime(r.StoppedAt)),
                                   r.Sessions.size(), r.Sessions.size() == 1 ? "session" : "sessions",
                                   fmt::join(r.Sessions, ", "));
    j["body"] = cutOverChars(body, 299, 300);
  } else {
    // Reached by state-changed and prompt-cleared, among others. build takes the empty text to
    // mean that the event gets no sealed field.
    return "";
  }
  return encode(sorted(j));
}

Sender::Sender(SenderOptions o) : opts_(std::move(o)) {
  // now() and the waits dereference the clock without a check, so it must be set before anything
  // else runs.
  if (!opts_.clock) opts_.clock = realClock();
}

std::shared_ptr<Sender> NewSender(SenderOptions o) { return std::make_shared<Sender>(std::move(o)); }

void Sender::poke() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so that a wake-up arriving just before Run starts to wait is remembered, not
    // lost.
    wake_ = true;
  }
  cv_.notify_one();
}

void Sender::push(pending e) {
  // Stamped on arrival, so time spent in the queue or in retries does not shift the event's time.
  e.at = unix_millis(now());
  {
    std::lock_guard lk(mu_);
    // When 500 events are waiting the newest is dropped and the older ones stay.
    if (queue_.size() < kSendQueue) queue_.push_back(std::move(e));
  }
  poke();
}

void Sender::StateChanged(const std::vector<SessionSummary>& sessions, const Pane& view) {
  {
    std::lock_guard lk(mu_);
    // A later change replaces the held one, so a burst goes out as one event with the latest
    // sessions and pane. It sits outside queue_ and takes none of its places.
    if (!state_) state_.emplace();
    state_->typ = "state-changed";
    state_->pane = view;
    state_->at = unix_millis(now());
    sessions_ = sessions;
  }
  poke();
}

namespace {
pending of(const char* typ, const Pane& view = {}) {
  pending e;
  e.typ = typ;
  e.pane = view;
  return e;
}
}  // namespace

void Sender::PromptOpened(const Pane& view, const Prompt& p) {
  pending e = of("prompt-opened", view);
  e.prompt = p;
  push(std::move(e));
}

void Sender::PromptCleared(const Pane& view, const std::string& id, const std::string& reason) {
  pending e = of("prompt-cleared", view);
  e.id = id;
  e.reason = reason;
  push(std::move(e));
}

void Sender::TurnDone(const Pane& view, int64_t durMs, const std::string& result, const TurnSubagents& sub) {
  pending e = of("turn-done", view);
  e.durMs = durMs;
  e.result = result;
  e.sub = sub;
  push(std::move(e));
}

void Sender::TurnDelegated(const Pane& view, int running, int64_t turnMs) {
  pending e = of("turn-delegated", view);
  e.running = running;
  // Shares durMs with turn-done; build sends it as turnMs here and as durationMs there.
  e.durMs = turnMs;
  push(std::move(e));
}

void Sender::DocReady(const Pane& view, const DocReadyInfo& doc) {
  pending e = of("doc-ready", view);
  e.doc = doc;
  push(std::move(e));
}

void Sender::UsageHigh(const UsageHighInfo& u) {
  pending e = of("usage-high");
  e.usage = u;
  push(std::move(e));
}

void Sender::MuxRestoredEvent(const MuxRestored& r) {
  pending e = of("mux-restored");
  e.restored = r;
  push(std::move(e));
}

std::size_t Sender::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::vector<pending> Sender::take(std::vector<SessionSummary>& sessions) {
  std::lock_guard lk(mu_);
  std::vector<pending> batch;
  std::size_t n = std::min(kSendBatch, queue_.size());
  // One more place for the state event, so a full batch can hold 51.
  batch.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  auto t = now();
  // lastState_ starts at the clock's epoch, so the first state change goes out without waiting.
  // With the default pace, one that arrives 500 ms after the last sent waits about 1500 ms more.
  if (state_ && t - lastState_ >= opts_.timings.statePace) {
    batch.push_back(std::move(*state_));
    state_.reset();
    sessions = std::move(sessions_);
    sessions_.clear();
    lastState_ = t;
  }
  return batch;
}

void Sender::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    flush(stop);
    std::unique_lock lk(mu_);
    // Evaluated under mu_, after flush. A held state event sets the wait to the rest of its pace;
    // otherwise the hour is just an upper bound, as push and StateChanged wake the loop.
    auto left = state_ ? lastState_ + opts_.timings.statePace - now() : std::chrono::system_clock::duration(1h);
    // Rounding up keeps the loop from waking a fraction of a millisecond early and spinning until
    // the pace has passed.
    opts_.clock->waitFor(cv_, lk, stop, std::chrono::ceil<std::chrono::milliseconds>(left), [&] { return wake_; });
    wake_ = false;
  }
}

void Sender::flush(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<SessionSummary> sessions;
    auto batch = take(sessions);
    if (batch.empty()) return;
    // The batch has already left the queue, so events met while disabled or in the quiet period
    // are discarded, not saved for later. continue drains the rest the same way.
    if (opts_.Enabled && !opts_.Enabled()) continue;
    if (now() < quietUntil_) continue;
    // Must come before build, which seals with keys_.
    refreshKeys(stop);
    send(stop, build(batch, sessions));
  }
}

namespace {

// The key list as the control plane sends it; none when it does not decode.
std::optional<std::vector<deviceKey>> decodeKeys(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  // No value makes refreshKeys keep the old keys, while a JSON null is a valid empty list that
  // replaces them.
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return std::nullopt;
  std::vector<deviceKey> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    if (e.is_null()) continue;
    if (!e.is_object()) return std::nullopt;
    for (const char* k : {"deviceId", "platform", "publicKey", "keyId"})
      if (e.contains(k) && !e[k].is_string() && !e[k].is_null()) return std::nullopt;
    std::string id = e.contains("deviceId") && e["deviceId"].is_string() ? e["deviceId"].get<std::string>() : "";
    std::string text = e.contains("publicKey") && e["publicKey"].is_string() ? e["publicKey"].get<std::string>() : "";
    auto key = ParsePublicKey(text);
    // A missing id or unusable key costs just this entry, whereas a field of the wrong type above
    // rejects the whole list.
    if (id.empty() || !key) continue;
    out.push_back({std::move(id), std::move(*key)});
  }
  return out;
}

}  // namespace

void Sender::refreshKeys(std::stop_token stop) {
  auto t = now();
  if (keysAt_ && t - *keysAt_ < opts_.timings.keysEvery) return;
  // Set before the request, so a failed one also waits keysEvery before the next try.
  keysAt_ = t;
  if (!opts_.Call) return;
  auto res = opts_.Call(Ctx(stop).with_timeout(kCallLimit), "GET", "/api/devices/keys", std::nullopt);
  if (!res) return;
  if (res->status == 404) {
    // A 404 forgets the devices; other failures leave the last known keys in use.
    keys_.clear();
    return;
  }
  if (res->status != 200 || res->body.size() > kKeysBody) return;
  if (auto keys = decodeKeys(res->body)) keys_ = std::move(*keys);
}

void Sender::setKeys(std::vector<deviceKey> keys) {
  // Takes no lock, so it must not run at the same time as Run. Setting keysAt_ stops the next
  // refresh from replacing these keys until keysEvery has passed.
  keys_ = std::move(keys);
  keysAt_ = now();
}

std::map<std::string, std::string> Sender::seal(const std::string& plaintext) {
  std::map<std::string, std::string> out;
  // A device whose sealing fails is left out and the others still get their text. For a repeated
  // device id the later successful entry wins.
  for (const auto& k : keys_)
    if (auto text = Seal(k.key, plaintext)) out[k.deviceId] = std::move(*text);
  return out;
}

Json Sender::build(const std::vector<pending>& batch, const std::vector<SessionSummary>& sessions) {
  auto [machine, id] = opts_.Machine ? opts_.Machine() : std::pair<std::string, std::string>{};
  Json events = Json::array();
  for (const auto& e : batch) {
    // eventId is made here, once per event, so the retries in send repeat the same ids.
    Json ev{{"type", e.typ}, {"eventId", newID()}, {"at", e.at}, {"session", e.pane.session}, {"paneId", e.pane.id}};
    Json attached = Json::array();
    if (opts_.Attached && !e.pane.session.empty() && e.typ != "doc-ready" && e.typ != "usage-high")
      for (auto& d : opts_.Attached(e.pane.session)) attached.push_back(std::move(d));
    ev["attached"] = std::move(attached);
    if (e.typ == "state-changed") {
      ev["sessions"] = sessionsJSON(sessions);
      ev["machineState"] = machineState(sessions);
    } else if (e.typ == "prompt-opened") {
      ev["promptId"] = e.prompt.id;
      ev["kind"] = e.prompt.kind;
      ev["agent"] = e.prompt.agent;
      ev["gate"] = e.prompt.tool == "kelm gate";
    } else if (e.typ == "prompt-cleared") {
      ev["promptId"] = e.id;
      ev["reason"] = e.reason;
    } else if (e.typ == "turn-done") {
      ev["durationMs"] = e.durMs;
      ev["agent"] = e.pane.agent;
      ev["result"] = e.result;
      ev["subagents"] = Json{{"done", e.sub.done}, {"lost", e.sub.lost}};
    } else if (e.typ == "turn-delegated") {
      ev["turnMs"] = e.durMs;
      ev["agent"] = e.pane.agent;
      ev["running"] = e.running;
    } else if (e.typ == "doc-ready") {
      ev["docId"] = e.doc.ID;
      ev["agent"] = e.pane.agent;
      ev["size"] = e.doc.Size;
    } else if (e.typ == "usage-high") {
      ev["agent"] = e.usage.Agent;
      ev["level"] = e.usage.Level;
    } else if (e.typ == "mux-restored") {
      ev["stoppedAt"] = e.restored.StoppedAt;
      ev["restoredSessions"] = e.restored.Sessions.size();
      ev["windows"] = e.restored.Windows;
      ev["panes"] = e.restored.Panes;
      ev["agents"] = e.restored.Agents;
      ev["skipped"] = e.restored.Skipped;
    }
    if (std::string plain = sealedBody(e, machine); !plain.empty()) {
      // With no device keys this stays an empty object, so the event still goes out with its
      // routing fields.
      Json sealed = Json::object();
      for (auto& [device, text] : seal(plain)) sealed[device] = std::move(text);
      ev["sealed"] = std::move(sealed);
    }
    events.push_back(sorted(ev));
  }
  Json body{{"events", std::move(events)}, {"id", id}, {"machine", machine}};
  cleanStrings(body);
  return body;
}

void Sender::log(const std::string& line) const {
  if (opts_.Logf) return opts_.Logf(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Sender::logOnce(const std::string& key, const std::string& line) {
  {
    std::lock_guard lk(mu_);
    // A key is logged once in the Sender's lifetime. The lock is released before log so that the
    // Logf callback does not run under mu_.
    if (!logged_.insert(key).second) return;
  }
  log(line);
}

void Sender::send(std::stop_token stop, const Json& body) {
  if (!opts_.Call) return;
  // Up to four attempts: the first and three retries, by default after 1, 4 and 15 seconds. The
  // bound of 3 also keeps the index into retries in range.
  for (int retry = 0;; ++retry) {
    auto res = opts_.Call(Ctx(stop).with_timeout(kCallLimit), "POST", "/api/events", body);
    // Zero stands for no answer at all; like a 500, it falls through to the retry.
    long status = res ? res->status : 0;
    if (status >= 200 && status < 300) return;
    if (status == 404 || status == 405) {
      quietUntil_ = now() + opts_.timings.quiet;
      logOnce("404", "  agent watch: the control plane has no /api/events yet; notifications wait for it");
      return;
    }
    // These answers are final for the batch: it is dropped without a retry, and later batches are
    // still tried.
    if (status == 401 || status == 403 || status == 400 || status == 413 || status == 429) {
      logOnce(std::to_string(status), fmt::format("  agent watch: the control plane refused events (HTTP {})", status));
      return;
    }
    if (retry < 3 && !stop.stop_requested()) {
      std::unique_lock lk(mu_);
      // The predicate is constantly false, so new events waking cv_ do not shorten the delay.
      if (opts_.clock->waitFor(cv_, lk, stop, opts_.timings.retries[retry], [] { return false; }) ||
          stop.stop_requested())
        return;
      continue;
    }
    logOnce("down", fmt::format("  agent watch: could not send events to the control plane: {} (HTTP {})",
                                res ? std::string("<nil>") : res.error().message(), status));
    return;
  }
}

}  // namespace kelm::watch
