/*
 * Runs one named operation for a command line and turns its outcome into an exit status: results
 * go to standard output with 0, error texts to standard error with 1. Account and connection jobs
 * are asynchronous and are driven to their end by blocking here. The pure functions go through a
 * dispatcher that reads its arguments from a JSON array on standard input; bad arguments are
 * thrown as an exception type private to this code and caught at the entry point. Secrets are
 * reduced to a fingerprint or a cookie name before printing.
 */
#include "desktop/core/online/desk_online_ops.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "desktop/core/json/value.hpp"
#include "desktop/core/online/account.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/online/texts.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/state/helpers.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core::desk {

namespace {

int ops_failed(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}
// The flush matters for sign_in: its first line must reach a reader on a pipe while the poll that
// follows is still waiting for the user.
int ops_out(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}
std::string ops_str(std::string_view s) {
  std::string o;
  json::write_string(o, s);
  return o;
}
template <class T>
std::string opt_str(const std::optional<T>& s) {
  return s ? ops_str(*s) : "null";
}

// Uses the first 8 of the digest's 32 bytes, which gives 16 hexadecimal digits. Equal tokens give
// equal fingerprints, so two outputs can be compared without showing either token.
std::string fingerprint(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return "sha256:" + state::hex_lower(std::string_view(reinterpret_cast<const char*>(d), 8));
}

// The record with its tokens shown as fingerprints.
std::string shown_auth(const Auth& a) {
  return state::compact([&](state::JsonWriter& w) {
    w.begin_object();
    w.key("accessToken");
    w.string(fingerprint(a.accessToken));
    w.key("refreshToken");
    w.string(fingerprint(a.refreshToken));
    w.key("expiresAt");
    w.i64(a.expiresAt);
    w.key("subject");
    w.string(a.subject);
    w.key("email");
    w.string(a.email);
    w.key("extra");
    // Unknown keys of the record are nested under "extra" here, not merged beside the known ones.
    w.value(json::Value{a.extra});
    w.end_object();
  });
}

// Takes digits of either case. "4a" becomes 4 * 16 + 10 = 74, the byte 'J'. An odd length or a
// foreign character gives none, while empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  std::string o;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    o.push_back(char(a * 16 + b));
  }
  return o;
}

// Thrown by the argument readers and by call, and caught in online_op, where the text becomes the
// error line and the exit status is 1.
struct BadInput {
  std::string why;
};

// Indexes count from zero but messages from one: a missing index 0 reads "argument 1 is missing".
// The reference points into the caller's array, which must outlive its use.
const json::Value& arg(const json::Array& a, std::size_t i) {
  if (i >= a.size()) throw BadInput{"argument " + std::to_string(i + 1) + " is missing"};
  return a[i];
}
std::string text_arg(const json::Array& a, std::size_t i) {
  auto* s = arg(a, i).string();
  if (!s) throw BadInput{"argument " + std::to_string(i + 1) + " is not text"};
  return *s;
}
// Byte strings travel as hexadecimal because a JSON string holds text and could not carry
// arbitrary bytes.
std::string bytes_arg(const json::Array& a, std::size_t i) {
  auto b = from_hex(text_arg(a, i));
  if (!b) throw BadInput{"argument " + std::to_string(i + 1) + " is not hexadecimal"};
  return *b;
}
std::uint64_t uint_arg(const json::Array& a, std::size_t i) {
  if (auto* u = std::get_if<std::uint64_t>(&arg(a, i).v)) return *u;
  throw BadInput{"argument " + std::to_string(i + 1) + " is not a number"};
}
// An absent key, a null and a value of another type all give none, which callers can tell apart
// from an explicit false.
std::optional<bool> flag_of(const json::Value* v) {
  if (v)
    if (auto* b = std::get_if<bool>(&v->v)) return *b;
  return std::nullopt;
}
// Accepts a null pointer, so a missing key can be passed straight from find and gets the same
// error as a malformed colour.
state::Rgb rgb_of(const json::Value* v) {
  auto c = v && v->string() ? state::parse_hex_color(*v->string()) : std::nullopt;
  if (!c) throw BadInput{"a colour is not #rrggbb"};
  return *c;
}

std::string settings_json(const TerminalSyncSettings& s) { return account_settings_body(s); }

// Finds the function by name and returns its result as one line of JSON. Arguments beyond those a
// function reads are ignored; an unknown name or a bad argument leaves by exception.
std::string call(const std::string& name, const json::Array& a) {
  if (name == "token_claims") {
    auto c = token_claims(bytes_arg(a, 0));
    if (!c) throw BadInput{c.error().chain()};
    return "{\"sub\":" + ops_str(c->sub) + ",\"email\":" + ops_str(c->email) + "}";
  }
  if (name == "token_profile") {
    // parse_auth takes text, so the parsed argument is written out again first.
    std::string text;
    json::write_value(text, arg(a, 0));
    auto auth = parse_auth(text);
    if (!auth) throw BadInput{"not an auth record"};
    auto p = token_profile(*auth);
    return "{\"name\":" + ops_str(p.name) + ",\"email\":" + ops_str(p.email) + ",\"picture\":" + ops_str(p.picture) + "}";
  }
  if (name == "find_cookie_pair") {
    std::vector<std::string> values;
    // An argument that is not an array leaves the list empty and the answer null; elements that
    // are not text are skipped.
    if (auto* arr = arg(a, 0).array())
      for (auto& v : *arr)
        if (v.string()) values.push_back(*v.string());
    return opt_str(find_cookie_pair(values));
  }
  if (name == "terminal_settings_from_json") return settings_json(terminal_settings_from_json(arg(a, 0)));
  if (name == "decode_account_settings") {
    auto r = decode_account_settings(arg(a, 0));
    if (!r) throw BadInput{r.error().chain()};
    return "{\"updated_at\":" + (r->updated_at ? std::to_string(*r->updated_at) : std::string("null")) +
           ",\"terminal\":" + settings_json(r->terminal) + ",\"has_themes\":" + (r->has_themes ? "true" : "false") +
           "}";
  }
  if (name == "account_settings_body") {
    // The record in its wire form, read by the same rules as an answer.
    return account_settings_body(terminal_settings_from_json(arg(a, 0)));
  }
  if (name == "plugin_status_text") {
    const json::Value& s = arg(a, 0);
    state::PluginStatus p;
    // For files and codex anything but true means absent. claude keeps a third state: false is
    // absent, while null or a missing key means not found.
    p.files = flag_of(s.find("files")).value_or(false) ? state::Presence::Present : state::Presence::Absent;
    p.codex = flag_of(s.find("codex")).value_or(false) ? state::Presence::Present : state::Presence::Absent;
    auto claude = flag_of(s.find("claude"));
    p.claude = !claude ? state::ClaudePlugin::NotFound
                       : *claude ? state::ClaudePlugin::Present : state::ClaudePlugin::Absent;
    return ops_str(plugin_status_text(p));
  }
  if (name == "terminal_color_rgb") {
    const json::Value& t = arg(a, 0);
    TerminalTheme theme;
    auto* ansi = t.find("ansi") ? t.find("ansi")->array() : nullptr;
    if (!ansi || ansi->size() != 16) throw BadInput{"a theme needs 16 ansi colours"};
    for (std::size_t i = 0; i < 16; ++i) theme.ansi[i] = rgb_of(&(*ansi)[i]);
    theme.background = rgb_of(t.find("background"));
    theme.foreground = rgb_of(t.find("foreground"));
    theme.cursor = rgb_of(t.find("cursor"));
    auto c = uint_arg(a, 1);
    // Compared at full width before the narrowing to 16 bits, where 65552 would wrap round to 16.
    if (c > 268) throw BadInput{"a colour is 0 to 268"};
    return ops_str(state::rgb_text(terminal_color_rgb(theme, std::uint16_t(c))));
  }
  if (name == "first_output_line") return opt_str(first_output_line(bytes_arg(a, 0)));
  if (name == "iterm_ansi_color") {
    std::map<std::string, state::Rgb> colors;
    if (auto* o = arg(a, 0).object())
      for (auto& [k, v] : *o) colors.insert_or_assign(k, rgb_of(&v));
    auto c = iterm_ansi_color(colors, std::uint32_t(uint_arg(a, 1)));
    return c ? ops_str(state::rgb_text(*c)) : "null";
  }
  throw BadInput{"no such function: " + name};
}

std::string target_json(const ApiTarget& t) {
  std::string o = "{\"base\":" + ops_str(t.base.text());
  // Only the part before the first equals sign is shown, so "a=b" prints as "a".
  if (auto* c = std::get_if<CookieAuth>(&t.auth))
    o += ",\"auth\":\"cookie\",\"cookie_name\":" + ops_str(c->cookie.substr(0, c->cookie.find('=')));
  else o += ",\"auth\":\"token\",\"cookie_name\":null";
  return o + "}";
}

// An empty optional means the job ended without a result. Jobs that can fail put their own result
// inside it, hence the two checks at the call sites.
template <class T>
std::optional<T> block(Task<T> t) {
  return run_blocking(std::move(t));
}

}  // namespace

std::optional<int> online_op(const std::string& op, const std::vector<std::string>& a) {
  if (op == "load_auth") {
    auto r = load_auth();
    return ops_out(r ? shown_auth(*r) : "null");
  }
  if (op == "fresh_access_token") {
    // A dropped job and the lack of a usable token both print null, with exit status 0.
    auto r = block(fresh_access_token()).value_or(std::nullopt);
    return ops_out(r ? ops_str(fingerprint(*r)) : "null");
  }
  if (op == "sign_in") {
    auto d = block(start_device_sign_in());
    if (!d) return ops_failed("the job was dropped");
    if (!*d) return ops_failed(d->error().chain());
    // This refers into d, which therefore has to stay alive until the blocking poll is over.
    const auto& s = **d;
    // The device code is the poll's secret: only what the user is shown.
    ops_out("device: {\"user_code\":" + ops_str(s.user_code) + ",\"verification_uri\":" + ops_str(s.verification_uri) +
        ",\"verification_uri_complete\":" + ops_str(s.verification_uri_complete) +
        ",\"expires_in\":" + std::to_string(s.expires_in) + ",\"interval\":" + std::to_string(s.interval) + "}");
    auto r = block(poll_device_sign_in(s));
    if (!r) return ops_failed("the job was dropped");
    if (!*r) return ops_failed(r->error().chain());
    return ops_out(shown_auth(**r));
  }
  if (op == "sign_out") {
    block(sign_out_job());
    return ops_out("null");
  }
  if (op == "connect_target" && !a.empty()) {
    SavedTarget target = state::LocalTarget{};
    bool fresh = false;
    if (a[0] != "local") {
      if (a.size() < 2) return ops_failed("usage: desk-core connect_target local | SLUG NAME [--fresh]");
      target = state::RemoteTarget{a[0], a[1]};
      fresh = a.size() > 2 && a[2] == "--fresh";
    }
    // The cache is new and empty on each run, so a remote target is never answered from an earlier
    // one.
    auto r = block(connect_target(new_remote_target_cache(), target, fresh));
    if (!r) return ops_failed("the job was dropped");
    if (!*r) return ops_failed(r->error().chain());
    return ops_out(target_json(**r));
  }
  if (op == "control_plane_reachable") {
    auto r = block(control_plane_reachable()).value_or(false);
    return ops_out(r ? "true" : "false");
  }
  if (op == "call" && !a.empty()) {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    auto v = answers::parse_json_value(input);
    if (!v || !v->array()) return ops_failed("standard input is not a JSON array of the arguments");
    try {
      return ops_out(call(a[0], *v->array()));
    } catch (const BadInput& e) {
      return ops_failed(e.why);
    }
  }
  // Also reached when connect_target or call is given no argument of its own.
  return std::nullopt;
}

}  // namespace varlith::core::desk
