/*
 * Builds display texts, paths and errors from what callers hand in, among them quoted shell words,
 * a free file name and sentences about kelm's runs. A plugin answer takes two steps:
 * parse_plugin_status makes either a PluginStatus or a failure text, and plugin_change_text weighs
 * that result against the exit code of the change itself. The trimming and cutting functions at
 * the end walk text by one shared UTF-8 decoder. The functions keep no state of their own between
 * calls.
 */
#include "desktop/core/state/helpers.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/state/project.hpp"

namespace varlith::core::state {

namespace fs = std::filesystem;

fs::path unique_path(const fs::path& folder, std::string_view name) {
  auto taken = [](const fs::path& p) {
    struct stat st;
    // stat follows links, so a link whose target does not exist counts as free, as does a path
    // that cannot be looked up for another reason.
    return ::stat(p.c_str(), &st) == 0;
  };
  fs::path first = folder / std::string(name);
  if (!taken(first)) return first;
  auto dot = name.rfind('.');
  std::string_view stem = name, ext;
  // The last dot splits the name, so "a.b.c" is numbered "a.b 2.c". A leading dot starts no
  // extension: ".hidden" becomes ".hidden 2".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (std::uint64_t n = 2;; ++n) {
    fs::path p = folder / fmt::format("{} {}{}", stem, n, ext);
    if (!taken(p)) return p;
  }
}

Result<std::string> shell_join(const std::vector<std::string>& texts) {
  std::string out;
  for (auto& t : texts) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for controls below
      // 0x20; the cast prevents that.
      auto c = static_cast<unsigned char>(t[i]);
      // In UTF-8 a C1 control is two bytes, C2 and then 80 to 9F, so the next byte is needed. C2
      // A0, the no-break space, is let through.
      bool c1 = c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(t[i + 1]) <= 0x9F;
      if (c < 0x20 || c == 0x7F || c1) return fail("a name holds a control character");
    }
    out.push_back('\'');
    // Inside single quotes a shell has no escape, so each apostrophe closes the quotes, adds an
    // escaped apostrophe and opens them again: it's becomes 'it'\''s'.
    out += escape_text(t, "'\\''");
    out += "' ";
  }
  return out;
}

std::string escape_text(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'')
      out += replacement;
    else
      out.push_back(c);
  }
  return out;
}

std::string strip_escape_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\x1b') out.push_back(c);
  return out;
}

void push_hex_bytes(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  // The bytes must be unsigned, or the shift of a high byte could give a negative index into
  // digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  push_hex_bytes(out, bytes);
  return out;
}

std::string utf8_path(const fs::path& path) { return utf8_lossy(path.native()); }

Error io_error(std::string context, std::error_code ec) {
  // The caller's context becomes the outer text and the system's message its cause, so the chain
  // reads "cannot move X aside: Permission denied".
  return error_with_cause(std::move(context), Error{ec.message(), {}, {}});
}

Result<void> cannot_move_aside_error(std::expected<void, std::error_code> outcome, const fs::path& path) {
  if (outcome) return {};
  return std::unexpected(io_error("cannot move " + utf8_path(path) + " aside", outcome.error()));
}

fs::path compose_drafts_path() { return varlith_home() / "desktop" / "compose-drafts.json"; }

// ---- plugin answers

namespace {

constexpr std::string_view kFilesPart = "the plugin files in ~/.varlith/plugins";
constexpr std::string_view kCodexPart = "the Codex skills";
constexpr std::string_view kClaudePart = "the Claude Code plugin";

// The lines of a text, "\r\n" as one break; bytes that are not UTF-8 become
// U+FFFD.
std::vector<std::string> lines_of(std::string_view bytes) {
  std::vector<std::string> out;
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  for (;;) {
    // Without a further break, nl is npos and substr takes the whole rest. Text ending in a break
    // therefore yields a last empty line, and empty text yields one empty line.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string no_skills_text(std::string_view kelm_name) {
  return fmt::format("kelm {} has no orchestration skills: update kelm", kelm_name.empty() ? "here" : kelm_name);
}

std::string kelm_failure_text(std::string_view out, std::string_view err, std::optional<std::int32_t> exit) {
  // The error stream is asked first, then the output, then the exit code; a run without an exit
  // code gets the text without a number.
  if (auto line = project::first_text_line(err)) return *line;
  if (auto line = project::first_text_line(out)) return *line;
  if (exit) return fmt::format("kelm stopped with {} and said nothing", *exit);
  return "kelm stopped and said nothing";
}

std::string join_with_and(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::string out = texts[0];
  // The last item is joined with " and ", the ones before it with a comma: a, b and c.
  for (std::size_t k = 1; k < texts.size(); ++k) out += (k + 1 == texts.size() ? " and " : ", ") + texts[k];
  return out;
}

std::variant<PluginStatus, std::string> parse_plugin_status(std::string_view out, std::string_view err,
                                                            std::optional<std::int32_t> exit,
                                                            std::string_view kelm_name) {
  // Empty optionals tell a line that was not printed from one that said something other than true.
  std::optional<bool> files, codex, claude;
  for (auto& line : lines_of(out)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = trim_unicode_space(std::string_view(line).substr(0, colon));
    // Only the exact word "true" counts, so "TRUE" reads as false. If a key is repeated, its last
    // line wins.
    bool on = trim_unicode_space(std::string_view(line).substr(colon + 1)) == "true";
    if (key == "plugin files") files = on;
    else if (key == "Codex skills") codex = on;
    else if (key == "Claude Code") claude = on;
  }
  // Both of these lines are required, and with them the exit code is not looked at. The Claude
  // line may be absent, which means Claude Code was not found.
  if (files && codex) {
    PluginStatus s;
    s.files = *files ? Presence::Present : Presence::Absent;
    s.codex = *codex ? Presence::Present : Presence::Absent;
    s.claude = !claude ? ClaudePlugin::NotFound : *claude ? ClaudePlugin::Present : ClaudePlugin::Absent;
    return s;
  }
  // Exit code 1 with some output but no status lines is taken as a kelm that does not know the
  // command. With other codes, kelm's own words are passed on.
  if (exit && *exit == 1 && !trim_unicode_space(utf8_lossy(out)).empty()) return no_skills_text(kelm_name);
  return kelm_failure_text(out, err, exit);
}

std::vector<std::string> missing_plugin_parts(const PluginStatus& s) {
  std::vector<std::string> out;
  if (s.files == Presence::Absent) out.emplace_back(kFilesPart);
  if (s.codex == Presence::Absent) out.emplace_back(kCodexPart);
  // NotFound is not listed as missing, because there is no Claude Code to put the plugin into.
  if (s.claude == ClaudePlugin::Absent) out.emplace_back(kClaudePart);
  return out;
}

ChangeText plugin_change_text(bool uninstall, std::string_view out, std::string_view err,
                              std::optional<std::int32_t> exit, const std::variant<PluginStatus, std::string>& after) {
  // A failed change is reported before the status is looked at, so an `after` that looks good
  // cannot hide it.
  if (!exit || *exit != 0) return {kelm_failure_text(out, err, exit), false};
  if (auto* e = std::get_if<std::string>(&after)) return {"kelm finished, but asking it again failed: " + *e, false};
  auto& s = std::get<PluginStatus>(after);
  std::string said;
  // The non-empty lines of the error stream are trimmed and joined by single spaces: " one \n\n
  // two\n" gives "one two".
  for (auto& line : lines_of(err)) {
    std::string_view t = trim_unicode_space(line);
    if (t.empty()) continue;
    if (!said.empty()) said.push_back(' ');
    said += t;
  }
  auto with_said = [&](std::string text) {
    if (!said.empty()) text += " kelm said: " + said;
    return text;
  };
  if (uninstall) {
    std::vector<std::string> left;
    if (s.files == Presence::Present) left.emplace_back(kFilesPart);
    if (s.codex == Presence::Present) left.emplace_back(kCodexPart);
    if (s.claude == ClaudePlugin::Present) left.emplace_back(kClaudePart);
    // Absent and NotFound both count as removed here; only parts that are still Present are left
    // over.
    if (left.empty()) return {"Removed from Claude Code and Codex.", true};
    return {with_said("kelm finished, but still there: " + join_with_and(left) + "."), false};
  }
  if (s.files == Presence::Present && s.codex == Presence::Present) {
    if (s.claude == ClaudePlugin::NotFound)
      return {"Installed for Codex. Claude Code was not found on this computer: install it, then Install again.", true};
    if (s.claude == ClaudePlugin::Present)
      return {"Installed. New Claude Code sessions have /varlith:orchestrate; Codex has varlith-orchestrate.", true};
  }
  // At least one part is Absent whenever this line is reached, so the list of missing parts is
  // never empty.
  return {with_said("kelm finished, but still missing: " + join_with_and(missing_plugin_parts(s)) + "."), false};
}

SessionEnd session_close_text(std::uint16_t code, std::string_view reason) {
  // These codes count as a proper end of the session, and a given reason replaces the stock text.
  // Other codes, apart from 4004, are shown by number, as in "closed (1006)".
  if (code == 1000 || code == 4001 || code == 4003) {
    if (!reason.empty()) return SessionEnded{std::string(reason)};
    return SessionEnded{code == 4003 ? "the machine was signed out of the account" : "the session ended"};
  }
  if (code == 4004) return SessionNoPty{};
  if (reason.empty()) return SessionClosed{fmt::format("closed ({})", code)};
  return SessionClosed{fmt::format("closed ({}: {})", code, reason)};
}

namespace {

// One scalar value at `i`: its code point and length; a broken sequence is
// one byte that is not white space.
std::pair<char32_t, std::size_t> utf8_scalar_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; 0 marks a byte that cannot start a sequence,
  // such as a continuation byte.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // A broken or cut-off sequence moves on by one byte, so a caller's loop always advances and
  // never reads past the end.
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  // The mask drops the length bits. For C3 A9, n is 2, the mask is 1F, and 3 shifted by six plus
  // 29 hex gives E9, the letter é.
  char32_t c = n == 1 ? b : b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; k++) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x >> 6) != 0x2) return {0xfffd, 1};
    c = (c << 6) | (x & 0x3f);
  }
  return {c, n};
}

// The White_Space property of Unicode.
bool white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xd) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t start = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = utf8_scalar_at(s, i);
    if (!white_space(c)) {
      if (!seen) start = i;
      seen = true;
      // end moves past every character that is not white space, so inner spaces stay: "  role \t"
      // has start 2 and end 6.
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Counts characters but adds up bytes: two of "ééé" cut at byte 4. A count beyond the end gives
  // the whole text.
  for (std::size_t n = 0; i < text.size() && n < count; n++) i += utf8_scalar_at(text, i).second;
  return std::string(text.substr(0, i));
}

}  // namespace varlith::core::state
