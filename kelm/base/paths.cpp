/*
 * Works on the text of paths alone. clean_path splits on slashes and resolves dot elements against
 * a stack, and the joining, relative and directory helpers lean on it for a normal form. base_name
 * does not: it only trims trailing slashes and cuts.
 */
#include "kelm/base/paths.hpp"

#include <vector>

namespace kelm {

std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view e = p.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the real element before it; with none left it vanishes at the root and
      // stays in a relative path. So "/../a" gives "/a", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : clean_path(b);
  if (b.empty()) return clean_path(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean_path(s);
}

std::optional<std::string> rel_path(std::string_view base, std::string_view target) {
  std::string b = clean_path(base), t = clean_path(target);
  if (b == t) return ".";
  // Left in place, "." would count as an element to climb out of: target "a" would become "../a".
  if (b == ".") b.clear();
  if ((b.starts_with('/')) != (t.starts_with('/'))) return std::nullopt;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == '/') ++i;
      std::size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  };
  auto bp = split(b), tp = split(t);
  std::size_t k = 0;
  while (k < bp.size() && k < tp.size() && bp[k] == tp[k]) ++k;
  // Climbing back out of a ".." needs a directory name the text does not hold, as with base "../a"
  // and target "b".
  for (std::size_t m = k; m < bp.size(); ++m)
    if (bp[m] == "..") return std::nullopt;
  std::string out;
  // One ".." for each base element past the shared prefix: from "/a/b" to "/a/c/d" gives "../c/d".
  for (std::size_t m = k; m < bp.size(); ++m) out += out.empty() ? ".." : "/..";
  for (std::size_t m = k; m < tp.size(); ++m) {
    if (!out.empty()) out += '/';
    out += tp[m];
  }
  return out.empty() ? "." : out;
}

std::string base_name(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

std::string dir_name(std::string_view p) {
  auto s = p.rfind('/');
  // A trailing slash counts as the cut, so "a/b/" gives "a/b".
  if (s == std::string_view::npos) return ".";
  if (s == 0) return "/";
  return clean_path(p.substr(0, s));
}

}  // namespace kelm
