/*
 * Turns stored values into short texts for display, ranks typed queries, and keeps the list of
 * opened vault folders. That list lives as an app global and as a text file: load_vault_list fills
 * the global from the file, while record_vault and forget_vault build a new list from the current
 * one and hand it to set_vault_list, which stores it and, on a change, writes the file and
 * refreshes the menus. The text helpers work on UTF-8 bytes and decode through ICU where whole
 * characters matter.
 */
#include "desktop/app/shell/helpers.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/theme.hpp"

namespace varlith {

std::string agent_label(std::string_view kind) {
  if (kind == "claude") return "Claude";
  if (kind == "codex") return "Codex";
  if (kind == "gemini") return "Gemini";
  // An empty kind reads as "Other", while an unknown one is shown under its own name.
  if (kind == "other" || kind.empty()) return "Other";
  return std::string(kind);
}

std::string os_logo_path(std::string_view name) {
  // The name goes into the path only once the map is known to hold it, so an arbitrary string
  // gives the generic logo.
  if (os_logo_map().contains(std::string(name))) return fmt::format("os/{}.svg", name);
  return "os/generic.svg";
}

fs::path window_json_path() { return varlith::core::varlith_home() / "desktop" / "window.json"; }

ui::Element settings_stepper(const std::string& name, std::string value, SettingsStep decrease, SettingsStep increase,
                             ui::App& app) {
  return kit::stepper(app, name, std::move(value),
                      [decrease = std::move(decrease), increase = std::move(increase)](int step, ui::EventContext& cx) {
                        // A negative step runs decrease; any other value runs increase.
                        update_settings(cx.app, step < 0 ? decrease : increase);
                      });
}

std::string display_tilde_path(const fs::path& path) {
  // Components, with the empty one a trailing separator leaves dropped.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (auto& c : p)
      if (!c.empty()) out.push_back(c);
    return out;
  };
  if (auto home = varlith::core::user_home()) {
    auto h = parts(*home), p = parts(path);
    // Whole components are compared, not characters, so with the home /home/al the path
    // /home/alice/x is not taken to lie under it. The home folder itself passes too and gives
    // "~/".
    if (h.size() <= p.size() && std::equal(h.begin(), h.end(), p.begin())) {
      std::string rest;
      for (size_t i = h.size(); i < p.size(); i++) {
        // The separator goes before each component but the first after home: x and y below home
        // give "~/x/y".
        if (i > h.size()) rest += '/';
        rest += p[i].string();
      }
      return "~/" + varlith::core::utf8_lossy(rest);
    }
  }
  return varlith::core::utf8_lossy(path.string());
}

std::string time_ago(std::int64_t moment, std::optional<std::int64_t> now_ms) {
  std::int64_t now = now_ms ? *now_ms
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::int64_t elapsed = now - moment;
  // A moment later than now makes elapsed negative, which also ends here.
  if (elapsed < 60'000) return "just now";
  // Divisions drop the remainder, so an elapsed 90'000 ms is 90 s and reads "1m ago", and 47 hours
  // read "1d ago".
  std::int64_t s = elapsed / 1000;
  if (elapsed < 3'600'000) return fmt::format("{}m ago", s / 60);
  if (elapsed < 86'400'000) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86'400);
}

namespace {
// The scalar at i of valid or invalid UTF-8, and its length (a bad byte is one).
UChar32 scalar(std::string_view s, size_t i, size_t& len) {
  int32_t off = int32_t(i);
  UChar32 c;
  // U8_NEXT moves off past what it read and sets c negative for an ill-formed sequence, so the
  // callers' loops advance even on bad input.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), off, int32_t(s.size()), c);
  len = size_t(off) - i;
  return c;
}
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower().toUTF8String(out);
  return out;
}
}  // namespace

// The result is a view into the given text, valid only as long as that text is; it is empty when
// no letter or digit is found.
std::string_view skip_to_alphanumeric(std::string_view text) {
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    UChar32 c = scalar(text, i, len);
    bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Outside ASCII the first alphabetic character is U+00AA and the first numeric one U+00B2. The
    // lower bounds spare the lookups below them and also keep out the negative value of a bad
    // byte.
    bool alpha = c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    bool numeric = c > 0xB1 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (ascii || alpha || numeric) return text.substr(i);
  }
  return {};
}

std::string match_lower(std::string_view text) {
  // Plain ASCII lowers byte by byte as ICU would, without its conversions;
  // not in the languages whose capital I lowers to another letter.
  static const bool ascii_lowers = [] {
    // Asked once, on the first call; a later change of the default locale does not alter the
    // choice.
    std::string_view language = icu::Locale::getDefault().getLanguage();
    return language != "tr" && language != "az" && language != "lt";
  }();
  if (ascii_lowers &&
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  return lower(text);
}

std::optional<std::size_t> match_score(std::string_view item_text, std::string_view query_text) {
  return match_score_lowered(match_lower(item_text), match_lower(query_text));
}

// There are two scales. A query found whole scores its byte offset: "ting" in "settings" gives 3.
// Otherwise its characters must occur in order, and the score is 100 plus the characters passed
// over: "stg" in "settings" passes e, then t, i, n, and gives 104. An empty query matches
// everything with 0.
std::optional<std::size_t> match_score_lowered(std::string_view item, std::string_view query) {
  if (query.empty()) return 0;
  if (auto at = item.find(query); at != std::string::npos) return at;
  size_t pos = 0, skipped = 0, qlen = 1, ilen = 1;
  for (size_t q = 0; q < query.size(); q += qlen) {
    UChar32 want = scalar(query, q, qlen);
    bool found = false;
    while (pos < item.size()) {
      UChar32 got = scalar(item, pos, ilen);
      // The position moves on before the comparison, so one item character cannot serve two query
      // characters. What follows the last match is not counted.
      pos += ilen;
      if (got == want) {
        found = true;
        break;
      }
      skipped++;
    }
    if (!found) return std::nullopt;
  }
  return 100 + skipped;
}

std::optional<ui::Element> faint_label(bool hidden, std::string text, ui::App& app) {
  if (hidden) return std::nullopt;
  return ui::text(std::move(text)).text_size(ui::rems(0.75f)).text_color(color_of(derived_accents(app).faint_text));
}

// Only inner nodes have an axis: a leaf gives none even when its id is the one asked for. The
// first subtree is searched before the second.
std::optional<std::uint8_t> split_axis(const SplitTree& t, std::uint64_t id) {
  if (t.leaf) return std::nullopt;
  if (t.id == id) return t.direction;
  if (t.first)
    if (auto a = split_axis(*t.first, id)) return a;
  if (t.second) return split_axis(*t.second, id);
  return std::nullopt;
}

// ---- The vault list

namespace {
// The type kept as the app global. Being local to this file, it is reached from outside only
// through the functions below.
struct VaultList {
  std::vector<fs::path> paths;
};
}  // namespace

fs::path vault_list_path() { return varlith::core::varlith_home() / "desktop" / "vaults"; }
fs::path machine_vault_dir() { return varlith::core::varlith_home() / "vault" / "machine"; }

std::string display_path(const fs::path& path) {
  // The last component, with repeated and trailing separators and a "."
  // after the first component left aside ("proj/." names proj).
  std::string last;
  bool first = true;
  for (const fs::path& c : path) {
    std::string part = c.string();
    if (part.empty() || (part == "." && !first)) continue;
    first = false;
    last = std::move(part);
  }
  // A path without a plain last name, such as "/" or "..", is shown whole, since the component
  // alone would say too little.
  if (last.empty() || last == "/" || last == "." || last == "..") return varlith::core::utf8_lossy(path.string());
  return varlith::core::utf8_lossy(last);
}

std::string normalize_newlines(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    // Only a CR directly before an LF is taken, so "\r\r\n" keeps its first CR and has the pair
    // replaced.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += replacement;
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines are separated, not terminated: the last has no line break, and an empty list writes an
// empty text. Errors are not reported to the caller.
void save_vault_list(const fs::path& file, const std::vector<fs::path>& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size(); i++) {
    if (i) text += '\n';
    text += varlith::core::utf8_lossy(paths[i].string());
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  (void)varlith::core::write_state_file(file, text);
}

std::vector<fs::path> existing_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (auto& p : paths) {
    // With the error code overload a folder that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    if (fs::is_directory(p, ec)) out.push_back(p);
  }
  return out;
}

// Equal spellings are answered without touching the disk. Otherwise symbolic links and ".." are
// resolved first, so two spellings of one folder do not differ; a path that cannot be resolved is
// compared as written.
bool paths_differ(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return false;
  auto canon = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  return canon(a) != canon(b);
}

std::vector<fs::path> vault_list_lines(std::string_view text) {
  std::vector<fs::path> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the LF belongs to the line ending (a file edited on another system).
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are dropped here, so they do not count as lost folders when load_vault_list
    // compares sizes.
    if (!line.empty()) out.emplace_back(std::string(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<fs::path> other_existing_vaults(const std::vector<fs::path>& paths, const fs::path& machine_vault) {
  std::vector<fs::path> out;
  for (auto& p : existing_paths(paths))
    if (paths_differ(p, machine_vault)) out.push_back(p);
  return out;
}

void load_vault_list(ui::App& app) {
  fs::path file = vault_list_path();
  auto read = varlith::core::read_file_limited(file, varlith::core::kMaxStateFile);
  // A file that gives no text yields no lines and so no kept folders; the sizes agree and the file
  // is not written over.
  auto lines = vault_list_lines(read.text.value_or(""));
  auto kept = other_existing_vaults(lines, machine_vault_dir());
  // The filter only removes entries and keeps their order, so equal sizes mean nothing changed.
  if (kept.size() != lines.size()) save_vault_list(file, kept);
  app.set_global(VaultList{std::move(kept)});
}

// Folders are checked on disk at each call. One that has gone is left out of the result but stays
// in the stored global until a new list is set.
std::vector<fs::path> vault_list(ui::App& app) {
  auto* v = app.try_global<VaultList>();
  return v ? existing_paths(v->paths) : std::vector<fs::path>{};
}

namespace {
bool same_list(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!varlith::core::same_path(a[i].native(), b[i].native())) return false;
  return true;
}
}  // namespace

void set_vault_list(std::vector<fs::path> paths, ui::App& app) {
  auto* old = app.try_global<VaultList>();
  // Order counts: the same folders in another order are a change. A global not yet set compares as
  // an empty list.
  bool changed = !same_list(old ? old->paths : std::vector<fs::path>{}, paths);
  // Stored before the early return, so a new spelling of the same paths reaches the global without
  // a file write or a menu refresh.
  app.set_global(VaultList{paths});
  if (!changed) return;
  save_vault_list(vault_list_path(), paths);
  refresh_menus(app);
}

void record_vault(const fs::path& folder, ui::App& app) {
  // Such a path would read back as two lines, two other folders.
  if (folder.native().find_first_of("\r\n") != std::string::npos) return;
  std::vector<fs::path> list{folder};
  for (auto& p : vault_list(app))
    if (!varlith::core::same_path(p.native(), folder.native())) list.push_back(p);
  // The list runs from newest to oldest, so cutting its end drops the oldest: ten others plus a
  // new folder make eleven, and the last one goes.
  if (list.size() > kMaxRecentVaults) list.resize(kMaxRecentVaults);
  set_vault_list(std::move(list), app);
}

void forget_vault(const fs::path& path, ui::App& app) {
  std::vector<fs::path> rest;
  for (auto& p : vault_list(app))
    if (!varlith::core::same_path(p.native(), path.native())) rest.push_back(p);
  set_vault_list(std::move(rest), app);
}

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // The order matters: the word enters v3 before the rounds and v0 after them. Swapping these
  // gives other hashes.
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; i++) round();
    v0 ^= m;
  };
  // The bytes that fill complete 8-byte words: of 19, the first 16 go through the loop and 3 are
  // left for the last word.
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // Shifts put the first byte lowest on every machine, whatever its own byte order. The unsigned
    // cast keeps bytes from 0x80 up from spreading sign bits over the word.
    for (int b = 0; b < 8; b++) m |= std::uint64_t(static_cast<unsigned char>(bytes[at + b])) << (8 * b);
    absorb(m);
  }
  // The last word holds the length modulo 256 in its top byte and up to 7 left-over bytes below.
  // It is absorbed even with none left over, so an input of 8 bytes takes two words.
  std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
  for (std::size_t b = 0; whole + b < bytes.size(); b++)
    last |= std::uint64_t(static_cast<unsigned char>(bytes[whole + b])) << (8 * b);
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < d; i++) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// A change to the keys, the round counts or the closing byte changes the hash of every text, and
// values kept from before would no longer match.
std::uint64_t hash_text(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xff));
  return siphash(bytes, 0, 0, 1, 3);
}

}  // namespace varlith
