// Version order: Semantic Versioning 2.0.0 precedence, with one leading "v".
#include <cctype>
#include <charconv>

#include "kelm/base/format.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::upgrade {
namespace {

// Empty pieces are kept, so "1..2" gives three parts and "" gives one empty part. parse relies on
// this to notice misplaced dots.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto i = s.find(sep, at);
    out.emplace_back(s.substr(at, i == std::string_view::npos ? std::string_view::npos : i - at));
    if (i == std::string_view::npos) return out;
    at = i + 1;
  }
}

// Takes digits alone, without sign or space. A number beyond 64 bits fails too, and n is written
// on success only.
bool decimal(std::string_view s, uint64_t* n = nullptr) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (n) *n = v;
  return true;
}

// Two numbers compare by value and a number ranks below text, so rc.1 comes before rc.a. Other
// pairs compare byte by byte.
int compareIdent(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  uint64_t x = 0, y = 0;
  bool na = decimal(a, &x), nb = decimal(b, &y);
  if (na && nb) return x < y ? -1 : x > y ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : 1;
}

}  // namespace

std::optional<Parsed> parse(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Build metadata goes first, so a dash inside it, as in "1.0.0+a-b", does not start a
  // prerelease.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Parsed p;
  std::string_view core = v;
  // The first dash splits; later ones belong to the identifiers, so "1.0.0-rc-1" has the single
  // identifier "rc-1".
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    auto pre = v.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    p.pre = split(pre, '.');
    // Identifiers are letters, digits and "-", so a version followed by more
    // text (a second line, a page) is no version.
    for (const auto& id : p.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    }
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (const auto& part : parts) {
    uint64_t n = 0;
    if (!decimal(part, &n)) return std::nullopt;
    p.core.push_back(n);
  }
  return p;
}

bool isPrerelease(std::string_view v) {
  auto p = parse(v);
  return p && !p->pre.empty();
}

bool Newer(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return false;
  for (int i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] > y->core[i];
  // With a prerelease on one side at most, a is newer just when it is the release and b is not.
  // Two equal releases give false.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() && !y->pre.empty();
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
    if (int c = compareIdent(x->pre[i], y->pre[i])) return c > 0;
  // Where the shared identifiers are all equal the longer list wins, so rc.1 comes after rc.
  return x->pre.size() > y->pre.size();
}

std::string Bare(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

bool Same(std::string_view a, std::string_view b) { return !a.empty() && Bare(a) == Bare(b); }

}  // namespace kelm::upgrade
