/*
 * Reads a machine's operating system from JSON and picks a logo key and a display name for it. Ids
 * are lower-cased and aliases folded together before they are looked up in one table, which serves
 * both the keys and the names.
 */
#include "desktop/core/os.hpp"

#include <unicode/unistr.h>

#include <array>
#include <utility>

namespace varlith::core {

namespace {
// The size must match the entries: with too few, the array is padded with empty pairs, and an
// empty id would then match as a known logo.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNames{{
    {"wsl", "Windows Subsystem for Linux"}, {"arch", "Arch Linux"}, {"rhel", "Red Hat Enterprise Linux"},
    {"macos", "macOS"}, {"linux", "Linux"}, {"nixos", "NixOS"}, {"debian", "Debian"}, {"ubuntu", "Ubuntu"},
    {"fedora", "Fedora"}, {"alpine", "Alpine Linux"}, {"centos", "CentOS"}, {"windows", "Windows"},
    {"freebsd", "FreeBSD"}, {"raspbian", "Raspberry Pi OS"}, {"opensuse", "openSUSE"}, {"generic", "Computer"}}};

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}
}  // namespace

// Only a value that isn't an object gives nullopt. Fields that are absent or of the wrong type
// keep their defaults, so a partial description still counts.
std::optional<MachineOs> machine_os(const json::Value& v) {
  if (!v.object()) return std::nullopt;
  MachineOs os;
  auto text = [&](std::string_view k, std::string& into) {
    if (auto* f = v.find(k); f && f->string()) into = *f->string();
  };
  text("family", os.family);
  text("id", os.id);
  text("pretty", os.pretty);
  if (auto* f = v.find("idLike"); f && f->array())
    for (auto& e : *f->array())
      if (e.string()) os.id_like.push_back(*e.string());
  if (auto* f = v.find("wsl"); f)
    if (auto* b = std::get_if<bool>(&f->v)) os.wsl = *b;
  return os;
}

std::string normalize_os_id(std::string_view id) {
  std::string s = lower(id);
  if (s == "archarm") return "arch";
  if (s == "raspios") return "raspbian";
  if (s == "redhat") return "rhel";
  // Covers ids such as "opensuse-leap"; plain "opensuse" passes through unchanged.
  if (s == "sles" || s.starts_with("opensuse-")) return "opensuse";
  return s;
}

std::optional<std::string> os_logo_for_id(std::string_view id) {
  // "generic" is refused here so that os_logo_key goes on to the related ids and the family
  // instead of stopping at it.
  for (auto& [k, n] : kNames)
    if (k == id && k != "generic") return std::string(k);
  return std::nullopt;
}

std::string os_logo_key(const std::optional<MachineOs>& os) {
  if (!os) return "generic";
  // Comes before the id, or an Ubuntu under WSL would get Ubuntu's logo.
  if (os->wsl) return "wsl";
  if (auto k = os_logo_for_id(normalize_os_id(os->id))) return *k;
  // The first known relative wins: an unknown id with idLike "ubuntu", "debian" gives "ubuntu".
  for (auto& like : os->id_like)
    if (auto k = os_logo_for_id(normalize_os_id(like))) return *k;
  std::string fam = lower(os->family);
  if (fam == "macos" || fam == "linux" || fam == "windows" || fam == "freebsd") return fam;
  return "generic";
}

std::string os_display_name(const std::optional<MachineOs>& os) {
  // The machine's own wording wins over the table, under WSL too.
  if (os && !os->pretty.empty()) return os->pretty;
  std::string key = os_logo_key(os);
  for (auto& [k, n] : kNames)
    if (k == key) return std::string(n);
  // The keys os_logo_key returns are all in the table; this covers a key added there without a
  // name.
  return "Computer";
}

}  // namespace varlith::core
