/*
 * Exchanges the terminal settings with the control plane's /api/settings as JSON over HTTP. A pull
 * and a send share one exchange, which obtains a bearer token, builds the request and awaits the
 * answer; both then read the answer the same way, so a send also returns settings as the service
 * reports them. Decoding is strict about the outer shape and updatedAt but lenient inside the
 * terminal section, where a value that fails its check leaves the default in place. Nothing is
 * kept between calls.
 */
#include "desktop/core/online/account.hpp"

#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "desktop/core/files.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core {

namespace {

constexpr std::string_view kSignedOut = "signed out; sign in again";
constexpr std::size_t kMaxThemes = 16;

// Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0, len = int32_t(s.size());
  while (i < len) {
    UChar32 c;
    // Advances i past a whole sequence of one to four bytes, so a two-byte letter such as é counts
    // once.
    U8_NEXT(s.data(), i, len, c);
    ++n;
  }
  return n;
}

// The JSON value holds unsigned, signed and floating numbers as separate alternatives; widening
// all three to double gives the range checks one path. Integers past 2^53 may round, but they lie
// far outside the ranges checked here.
std::optional<double> number_of(const json::Value& v) {
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) return double(*u);
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return double(*i);
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  return std::nullopt;
}

// The trimmed text when the value is a string of 1 to `max` characters.
std::optional<std::string> short_text(const json::Value* v, std::size_t max) {
  if (!v || !v->string()) return std::nullopt;
  std::string_view t = trim_unicode_space(*v->string());
  // Measured after trimming, so spaces around a 100-character name do not push it over the limit,
  // and a string of spaces counts as empty.
  if (t.empty() || scalar_count(t) > max) return std::nullopt;
  return std::string(t);
}

// The prefix takes seven bytes, so "custom-a" is the shortest id that passes and "custom-" alone
// fails; at most 33 characters may follow it.
bool user_theme_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 40 || !id.starts_with("custom-")) return false;
  for (char c : id.substr(7))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void take_bool(const json::Object& o, std::string_view key, bool& out) {
  for (auto& [k, v] : o)
    if (k == key)
      if (auto* b = std::get_if<bool>(&v.v)) out = *b;
}

Error signed_out() { return Error{std::string(kSignedOut), {}, {}}; }

// An answer with any HTTP status is a success here; read_account_settings judges the status.
// Errors are a missing token, an unusable address or a failed transfer.
Task<Result<HttpResponse>> settings_exchange(std::string method, std::optional<std::string> body) {
  auto token = co_await fresh_access_token();
  // No token can also mean that a refresh failed; both cases get the words used for a 401.
  if (!token) co_return fail(signed_out());
  auto base = control_base();
  if (!base) co_return fail(base.error());
  auto url = parse_url(*base + "/api/settings");
  if (!url) co_return fail("could not reach the control plane");
  HttpRequest rq;
  rq.method = std::move(method);
  rq.url = *url;
  rq.headers = {{"authorization", "Bearer " + *token}};
  if (body) {
    rq.headers.emplace_back("content-type", "application/json");
    rq.body = std::move(*body);
  } else {
    rq.headers.emplace_back("accept", "application/json");
  }
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(error_with_cause("could not reach the control plane", r.error()));
  co_return std::move(*r);
}

}  // namespace

// These values also fill in for keys a pulled section lacks or gets wrong, so changing one changes
// what such a section decodes to.
TerminalSyncSettings default_terminal_sync_settings() {
  TerminalSyncSettings s;
  s.fontFamily = "MesloLGS NF";
  s.fontSize = 13.0f;
  s.lineHeight = 1.45f;
  s.theme = "varlith";
  s.cursor = "block";
  s.cursorBlink = true;
  s.scrollback = 2000;
  s.copyOnSelect = true;
  s.optionAsMeta = false;
  return s;
}

TerminalSyncSettings terminal_settings_from_json(const json::Value& v) {
  TerminalSyncSettings s = default_terminal_sync_settings();
  const json::Object* o = v.object();
  if (!o) return s;
  const json::Value* themes = v.find("themes");
  bool has_themes = false;
  for (auto& [k, _] : *o)
    if (k == "themes") has_themes = true;
  if (themes && themes->array()) {
    for (auto& t : *themes->array()) {
      // The cap counts kept themes, so malformed and repeated entries do not use up a slot. Of two
      // themes with one id, the first stays.
      if (s.themes.size() == kMaxThemes) break;
      if (!t.object()) continue;
      auto theme = state::theme_from_json(*t.object());
      if (!theme) continue;
      bool dup = false;
      for (auto& kept : s.themes) dup = dup || kept.id == theme->id;
      if (!dup) s.themes.push_back(std::move(*theme));
    }
  }
  if (auto f = short_text(v.find("fontFamily"), 100)) s.fontFamily = *f;
  // Out of range means ignored, not clamped: a size of 30 leaves the default 13.
  if (const json::Value* n = v.find("fontSize"))
    if (auto d = number_of(*n); d && std::isfinite(*d) && *d >= 8 && *d <= 28) s.fontSize = float(*d);
  if (const json::Value* n = v.find("lineHeight"))
    if (auto d = number_of(*n); d && std::isfinite(*d) && *d >= 1 && *d <= 2) s.lineHeight = float(*d);
  // Must come after the themes are read, since a custom id is looked up among those kept.
  if (auto t = short_text(v.find("theme"), 40)) {
    bool ok = *t == "light" || *t == "solarized-dark" || *t == "varlith" || *t == "dracula";
    for (auto& kept : s.themes) ok = ok || kept.id == *t;
    // A section that does not name themes cannot tell whether a custom id exists, so a well-formed
    // id is kept. Once the key is there, even with an empty array, the id must match a kept theme.
    if (!has_themes && user_theme_id(*t)) ok = true;
    if (ok) s.theme = *t;
  }
  if (auto c = short_text(v.find("cursor"), 20))
    if (*c == "beam" || *c == "underline" || *c == "block") s.cursor = *c;
  take_bool(*o, "cursorBlink", s.cursorBlink);
  take_bool(*o, "copyOnSelect", s.copyOnSelect);
  take_bool(*o, "optionAsMeta", s.optionAsMeta);
  // Whole numbers only: 2000.0 passes and 2000.5 does not, so the cast below loses nothing.
  if (const json::Value* n = v.find("scrollback"))
    if (auto d = number_of(*n); d && std::isfinite(*d) && *d >= 100 && *d <= 100000 && std::floor(*d) == *d)
      s.scrollback = std::uint64_t(*d);
  return s;
}

Result<AccountSettings> decode_account_settings(const json::Value& v) {
  auto bad = [](std::string why) {
    return fail(error_with_cause("bad settings from the control plane", Error{std::move(why), {}, {}}));
  };
  const json::Object* o = v.object();
  if (!o) return bad("invalid type: expected struct AccountSettings");
  AccountSettings a;
  // Absent and null both leave updated_at empty, which says that the account holds no settings.
  if (const json::Value* u = v.find("updatedAt"); u && !u->is_null()) {
    // An integer may sit in either alternative; an unsigned one above the signed maximum fails
    // instead of wrapping to a negative time, and a floating value fails too.
    if (auto* i = std::get_if<std::int64_t>(&u->v)) a.updated_at = *i;
    else if (auto* n = std::get_if<std::uint64_t>(&u->v); n && *n <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      a.updated_at = std::int64_t(*n);
    else return bad("invalid type: expected i64");
  }
  static const json::Value none;
  const json::Value* t = v.find("terminal");
  // A missing section runs through the same decoder, so the result is a full set of settings
  // either way.
  a.terminal = terminal_settings_from_json(t ? *t : none);
  if (t && t->object())
    for (auto& [k, _] : *t->object()) a.has_themes = a.has_themes || k == "themes";
  return a;
}

std::string account_settings_body(const TerminalSyncSettings& s) {
  return state::compact([&](state::JsonWriter& w) {
    w.begin_object();
    w.key("fontFamily");
    w.string(s.fontFamily);
    // The shortest text of the 32-bit value: 1.45 goes out as 1.45, not as
    // its widened double.
    w.key("fontSize");
    w.f32(s.fontSize);
    w.key("lineHeight");
    w.f32(s.lineHeight);
    w.key("theme");
    w.string(s.theme);
    w.key("cursor");
    w.string(s.cursor);
    w.key("cursorBlink");
    w.boolean(s.cursorBlink);
    w.key("scrollback");
    w.u64(s.scrollback);
    w.key("copyOnSelect");
    w.boolean(s.copyOnSelect);
    w.key("optionAsMeta");
    w.boolean(s.optionAsMeta);
    w.key("themes");
    w.begin_array();
    for (auto& t : s.themes) w.value(state::theme_to_json(t));
    w.end_array();
    w.end_object();
  });
}

Result<AccountSettings> read_account_settings(const HttpResponse& r) {
  // The status is judged before the body: a failed body read matters only once the status is 200.
  if (r.status == 401) return fail(signed_out());
  if (r.status != 200) return fail("control plane: HTTP " + std::to_string(r.status));
  if (r.body_error) return fail(*r.body_error);
  auto v = answers::parse_json_value(r.body);
  if (!v) return fail(error_with_cause("error decoding response body", Error{v.error().text(), {}, {}}));
  return decode_account_settings(*v);
}

Task<Result<AccountSettings>> pull_account_settings() {
  auto r = co_await settings_exchange("GET", std::nullopt);
  if (!r) co_return fail(r.error());
  co_return read_account_settings(*r);
}

Task<Result<AccountSettings>> send_account_settings(TerminalSyncSettings s) {
  auto r = co_await settings_exchange("PUT", "{\"terminal\":" + account_settings_body(s) + "}");
  if (!r) co_return fail(r.error());
  co_return read_account_settings(*r);
}

}  // namespace varlith::core
