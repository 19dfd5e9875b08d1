/*
 * Answers the HTTP requests about a multiplexer's panes, windows and per-client views, and holds
 * the small parsers they share for bodies, query numbers, names and UTF-8 text. A handler reads
 * its fields, settles the session through session() and checks the ids before it acts on the
 * multiplexer. Abilities a multiplexer may lack are looked up with mux::as, and a null there ends
 * in an error answer. The options passed at construction are the shared state: the multiplexer,
 * the sources of agent states, and the callbacks told after a change.
 */
#include "kelm/views/views.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::views {

using httpd::writeJSON;

namespace {

constexpr std::size_t kViewBody = 4096;
constexpr std::size_t kActionBody = 65536;

// The actions that may name a pane as their target; action() refuses a target with any other.
const std::vector<std::string> kPaneActions = {"select-pane", "zoom-pane", "unzoom"};

// An optional @ and one to nine digits: "@12" and "12" pass, "@" and the empty text do not. The
// expression is compiled once, at the first call.
bool validWindowID(std::string_view w) {
  static const RE2 re("^@?[0-9]{1,9}$");
  return RE2::FullMatch(w, re);
}

// The body as a JSON object; none when it is too long or not one.
std::optional<Json> object(const std::string& body, std::size_t limit) {
  // The length is checked first, so an oversized body is never parsed.
  if (body.size() > limit) return std::nullopt;
  auto j = parse_json(body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// A text field: absent or null reads as empty; another type fails.
bool text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A text field that may be absent or null (none) or a text.
bool optionalText(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent or null keeps the caller's default in out. There is no conversion: 1 or "true" fails.
bool boolean(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

void error(ResponseWriter& w, int status, std::string_view message,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  writeJSON(w, status, Json{{"error", std::string(message)}}, std::move(headers));
}

void ok(ResponseWriter& w) { writeJSON(w, 200, nlohmann::json{{"ok", true}}); }

// A whole number in plain decimal digits (an optional sign), as a query gives it.
std::optional<long long> wholeNumber(std::string_view s) {
  // from_chars does not take a leading plus, so it is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "12a" stops at the a and is refused, as is a value too
  // large for long long.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One code point at the start of s and its length; invalid bytes are one
// code point of their own.
std::pair<char32_t, std::size_t> decodeOne(std::string_view s) {
  // Reads s[0], so s must not be empty; the callers check that.
  auto b = static_cast<unsigned char>(s[0]);
  // The high bits of the first byte give the length. Zero stands for a byte that cannot start a
  // code point, such as a lone continuation byte.
  std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || n > s.size()) return {0xfffd, 1};
  // Keeps the payload bits of the first byte; each further byte adds six. For e2 80 83 the value
  // goes 0x2, 0x80, 0x2003, which unicodeSpace counts as a space.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[k]);
    if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  return {c, n};
}

// The replacement value 0xfffd that decodeOne gives for invalid bytes is not in the set, so
// trimming stops at them.
bool unicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The result is a view into s, so the caller's text must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decodeOne(s);
    if (!unicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // The decoded code point must end exactly at the end of s, otherwise the last bytes are broken
    // and stay. For "a" followed by c2 a0, start steps back to c2, two bytes decode to 0xa0, and
    // both are removed.
    auto [c, n] = decodeOne(s.substr(start));
    if (start + n != s.size() || !unicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// An invalid byte counts as one. decodeOne never gives a length of zero, so the loop ends.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeOne(s).second);
    ++count;
  }
  return count;
}

// The sign and the 0x prefix are taken off by hand, because from_chars accepts neither a plus nor
// the prefix. "-0x1F" becomes negative, then hex 1F, and gives -31.
std::optional<double> readFloat(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would accept a minus of its own, so without this check "+-5" would read as -5.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  // Text left over or a value out of range is no number: "12px" and "1e999" both fail, while "1e3"
  // gives 1000.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

namespace internal {

// Turns a JSON value into a number in the loose way of JavaScript: true is 1, null is 0, and a
// blank text is 0. Arrays and objects leave v unset and give none.
std::optional<double> jsNumber(const Json& raw) {
  std::optional<double> v;
  if (raw.is_boolean())
    v = raw.get<bool>() ? 1 : 0;
  else if (raw.is_number())
    v = raw.get<double>();
  else if (raw.is_null())
    v = 0;
  else if (raw.is_string()) {
    std::string_view s = trimSpace(raw.get_ref<const std::string&>());
    v = s.empty() ? std::optional<double>(0) : readFloat(s);
  }
  // from_chars also reads "inf" and "nan", so the result still has to be tested for being finite.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Never uses an exponent: 3.0 gives "3" and 1e21 gives a 1 with 21 zeros. The largest double has
// 309 digits in this form, so the buffer is long enough.
std::string numberText(double v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::optional<std::string> windowName(std::string_view raw) {
  std::string_view name = trimSpace(raw);
  // Counted after trimming and in code points, so 64 letters of three bytes each are still within
  // the limit.
  std::size_t n = codePoints(name);
  // A leading minus is refused since a command line could take such a name for an option.
  if (n < 1 || n > 64 || name.starts_with('-')) return std::nullopt;
  // Goes byte by byte to find control characters. The cast matters: where char is signed, the
  // bytes of a longer code point would be negative and count as below 32.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return std::nullopt;
  return std::string(name);
}

}  // namespace internal

Views::Views(ViewsOptions o) : o_(std::move(o)) {}

void Views::routes(Table& t) {
  t.add(httpd::exact("views", "GET", "/api/panes", KELM_HANDLER(Views::panes)));
  t.add(httpd::exact("views", "GET", "/api/panes/history", KELM_HANDLER(Views::paneHistory)));
  t.add(httpd::exact("views", "POST", "/api/view", KELM_HANDLER(Views::view)));
  t.add(httpd::exact("views", "POST", "/api/action", KELM_HANDLER(Views::action)));
  t.add(httpd::exact("views", "GET", "/api/close", KELM_HANDLER(Views::closePreview)));
  t.add(httpd::exact("views", "DELETE", "/api/windows", KELM_HANDLER(Views::closeWindow)));
  t.add(httpd::exact("views", "POST", "/api/windows", KELM_HANDLER(Views::newWindow)));
}

// The second member tells whether the name may be used, and callers must look at it first. An
// empty name stands for the default session, which is checked like a given one. With the
// multiplexer "none" the given name is ignored.
std::pair<std::string, bool> Views::session(const std::string& name) const {
  if (o_.Mux && o_.Mux->ID() == "none") return {o_.DefaultSession, true};
  std::string s = name.empty() ? o_.DefaultSession : name;
  return {s, mux::ValidName(s)};
}

mux::StateOf Views::stateOf() const {
  if (!o_.PaneStates) return nullptr;
  // The states are copied once and shared by all copies of the returned function, so every row of
  // one answer is judged by the same moment. A pane without a state gives an empty text.
  auto states = std::make_shared<std::map<std::string, mux::AgentState>>(o_.PaneStates());
  return [states](const std::string& pane) {
    auto it = states->find(pane);
    return it == states->end() ? std::string() : it->second.State;
  };
}

void Views::closed() const {
  if (!o_.Closed) return;
  // The thread holds a copy of the callback, so it needs neither this object nor the request, and
  // the answer does not wait for it.
  std::thread([f = o_.Closed] { f(); }).detach();
}

void Views::action(ResponseWriter& w, Request& r) {
  std::string sessionName, actionName, target;
  std::optional<std::string> client;
  std::optional<Json> arg;
  // A body that is too long or not an object is not refused here. The fields just stay empty, and
  // the request ends below as an unsupported action, or as a bad session if the default one is not
  // valid.
  if (auto j = object(r.body, kActionBody)) {
    std::optional<std::string> c;
    bool good = text(*j, "session", sessionName) && text(*j, "action", actionName) && text(*j, "target", target) &&
                optionalText(*j, "client", c);
    if (good) {
      client = c;
      // A null arg counts as given: it becomes "0" below, while an absent one leaves argText
      // empty.
      if (auto it = j->find("arg"); it != j->end()) arg = *it;
    } else {
      // The fields ahead of the one with the wrong type are already filled, so all are emptied to
      // keep half a request from running.
      sessionName.clear(), actionName.clear(), target.clear();
    }
  }
  auto [s, valid] = session(sessionName);
  if (!valid) return error(w, 400, "bad session");
  if (client && !mux::ValidClient(*client)) return error(w, 400, "bad client id");
  const std::string clientID = client.value_or("");
  mux::Multiplexer& m = *o_.Mux;
  auto actions = m.Actions();
  // The multiplexer's own list decides which names get through, so no other text is passed on as
  // an action.
  if (actionName.empty() || std::find(actions.begin(), actions.end(), actionName) == actions.end())
    return error(w, 400, "unsupported action");
  const mux::Ctx ctx;

  if (!target.empty()) {
    auto* targeter = mux::as<mux::PaneTargeter>(m);
    if (!targeter || std::find(kPaneActions.begin(), kPaneActions.end(), actionName) == kPaneActions.end())
      return error(w, 400, "unsupported target");
    if (!mux::ValidPaneTarget(target)) return error(w, 400, "bad target");
    auto res = targeter->RunPane(ctx, s, actionName, target, clientID);
    if (!res) {
      // A pane that has gone in the meantime is told apart from other failures by its own status.
      if (res.error().is(mux::ErrNoSuchPane())) return error(w, 409, "no such pane");
      return error(w, 400, res.error().message());
    }
    nlohmann::json out = nlohmann::json::parse(Json(*res).dump());
    out["ok"] = true;
    return writeJSON(w, 200, out);
  }

  std::string argText;
  if (actionName == "rename-window") {
    // An arg that is not text becomes an empty name, which windowName refuses.
    std::string raw = arg && arg->is_string() ? arg->get<std::string>() : std::string();
    auto name = internal::windowName(raw);
    if (!name) return error(w, 400, "bad window name");
    argText = *name;
  } else if (arg) {
    auto n = internal::jsNumber(*arg);
    if (!n) return error(w, 400, "arg must be a number");
    argText = internal::numberText(*n);
  }
  if (auto ran = m.Run(ctx, s, actionName, argText, clientID); !ran) return error(w, 409, ran.error().message());
  ok(w);
}

// Tells what closing would end and closes nothing itself. Without a window it covers the whole
// session.
void Views::closePreview(ResponseWriter& w, Request& r) {
  auto [s, valid] = session(r.query.get("session"));
  if (!valid) return error(w, 400, "bad session");
  const std::string window = r.query.get("window");
  if (!window.empty() && !validWindowID(window)) return error(w, 400, "bad window id");
  auto* closer = mux::as<mux::Closer>(*o_.Mux);
  auto* t = mux::as<mux::Tmux>(*o_.Mux);
  // The pointer t is null for a multiplexer other than tmux, which is no error; only a tmux
  // without a command to run is refused.
  if (!closer || (t && t->Command().empty())) return error(w, 501, "this multiplexer cannot close windows");
  const std::vector<std::pair<std::string, std::string>> noStore = {{"cache-control", "no-store"}};
  auto listed = closer->Panes(mux::Ctx(), s);
  if (!listed) return error(w, 404, "no such session", noStore);
  std::map<std::string, mux::AgentState> states;
  if (o_.PaneStates) states = o_.PaneStates();
  mux::ClosePreview preview = mux::Preview(s, listed->panes, listed->processes, states);
  if (!window.empty()) {
    // The preview is built for the whole session and then cut down to the one window. Nothing left
    // means that the id is not in this session.
    std::erase_if(preview.Windows, [&](const mux::PreviewWindow& pw) { return pw.ID != window; });
    if (preview.Windows.empty()) return error(w, 404, "no such window", noStore);
  }
  // The live terminals are counted by session, so the number is the same for one window as for
  // all.
  if (o_.LiveTerminals) preview.Clients += o_.LiveTerminals(s);
  writeJSON(w, 200, Json(preview), noStore);
}

void Views::closeWindow(ResponseWriter& w, Request& r) {
  auto [s, valid] = session(r.query.get("session"));
  const std::string window = r.query.get("window");
  // Unlike in the preview the window is required here, as the empty text is no valid id.
  if (!valid || !validWindowID(window)) return error(w, 400, "bad session or window id");
  auto* closer = mux::as<mux::Closer>(*o_.Mux);
  auto* t = mux::as<mux::Tmux>(*o_.Mux);
  if (!closer || (t && t->Command().empty())) return error(w, 501, "this multiplexer cannot close windows");
  const mux::Ctx ctx;
  if (auto killed = closer->KillWindow(ctx, s, window); !killed) {
    if (killed.error().is(mux::ErrNoSuchWindow())) return error(w, 404, "no such window");
    return error(w, 500, killed.error().message());
  }
  // Asked after the kill, because a session ends together with its last window.
  bool gone = !o_.Mux->HasSession(ctx, s);
  if (o_.Changed) o_.Changed();
  closed();
  writeJSON(w, 200, nlohmann::json{{"ok", true}, {"sessionClosed", gone}});
}

void Views::panes(ResponseWriter& w, Request& r) {
  auto [s, valid] = session(r.query.get("session"));
  if (!valid) return error(w, 400, "bad session");
  std::optional<long long> window;
  if (!r.query.get("window").empty()) {
    window = wholeNumber(r.query.get("window"));
    if (!window || *window < 0) return error(w, 400, "bad window");
  }
  auto* lister = mux::as<mux::PaneLister>(*o_.Mux);
  if (!lister) return error(w, 404, "this multiplexer has no panes to list");
  // A listing that fails reads as no panes, so the answer is then an empty array with 200.
  std::vector<mux::PaneRow> rows = lister->ListPanes(mux::Ctx(), s).value_or(std::vector<mux::PaneRow>{});
  // Filtered before the agents are looked up, so that work is done for the wanted rows only.
  if (window) std::erase_if(rows, [&](const mux::PaneRow& row) { return row.Window != *window; });
  mux::PaneAgents(rows, o_.PaneAgents, stateOf());
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row);
  writeJSON(w, 200, out, {{"cache-control", "no-store"}});
}

void Views::paneHistory(ResponseWriter& w, Request& r) {
  auto [s, valid] = session(r.query.get("session"));
  if (!valid) return error(w, 400, "bad session");
  auto* viewer = mux::as<mux::Viewer>(*o_.Mux);
  if (!viewer) return error(w, 404, "this multiplexer keeps no pane history");
  long long lines = 2000;
  if (!r.query.get("lines").empty()) {
    auto n = wholeNumber(r.query.get("lines"));
    if (!n || *n <= 0) return error(w, 400, "bad lines");
    // A larger wish is cut down, not refused: 50000 gives 10000 lines. Zero and negative numbers
    // are errors.
    lines = std::min(*n, 10000LL);
  }
  const std::string pane = r.query.get("pane");
  std::optional<mux::PaneHistory> h;
  // An id of the wrong form never reaches the multiplexer and ends in the same 404 as an unknown
  // pane.
  if (mux::ValidPaneID(pane)) h = viewer->PaneHistory(mux::Ctx(), s, pane, lines);
  if (!h) return error(w, 404, "no such pane");
  writeJSON(w, 200, Json(*h), {{"cache-control", "no-store"}});
}

void Views::view(ResponseWriter& w, Request& r) {
  std::string sessionName, client;
  bool ui = false;
  auto j = object(r.body, kViewBody);
  if (!j || !text(*j, "session", sessionName) || !text(*j, "client", client) || !boolean(*j, "ui", ui))
    return error(w, 400, "bad body");
  auto [s, valid] = session(sessionName);
  if (!valid) return error(w, 400, "bad session");
  // Checked even when absent, then as an empty text; action() skips this check without a client.
  if (!mux::ValidClient(client)) return error(w, 400, "bad client id");
  auto* viewer = mux::as<mux::Viewer>(*o_.Mux);
  // Both are needed: the means to set a view's mode, and a size of its own for each client.
  if (!viewer || !o_.Mux->IndependentClientSize()) return error(w, 404, "this multiplexer has no view per client");
  if (!viewer->SetUIMode(mux::Ctx(), s, client, ui)) return error(w, 409, "no view yet");
  ok(w);
}

}  // namespace kelm::views
