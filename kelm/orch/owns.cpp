/*
 * Decides whether a worker may edit a path, given a comma-separated list of the patterns it owns.
 * ParseOwns splits the list; MayEdit resolves the path against the root and tries ownsPath on the
 * patterns until one matches. ownsPath compares plain patterns as text and turns those with a
 * wildcard into an RE2 expression through globRE.
 */
#include "kelm/orch/owns.hpp"

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"

namespace kelm::orch {

std::vector<std::string> ParseOwns(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    // Blank pieces are dropped, so "a, ,b," gives a and b.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string globRE(std::string_view p) {
  std::string re = "^";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p.compare(i, 3, "**/") == 0) {
      re += "(?:.*/)?";
      i += 2;
    } else if (p.compare(i, 2, "**") == 0) {
      re += ".*";
      i += 1;
    } else if (p[i] == '*') {
      re += "[^/]*";
    } else if (p[i] == '?') {
      re += "[^/]";
    } else {
      // Non-ASCII bytes pass through whole, so a character matches itself.
      re += RE2::QuoteMeta(std::string_view(&p[i], 1));
    }
  }
  return re + "$";
}

bool ownsPath(std::string_view pattern, std::string_view root, std::string_view path) {
  std::string pat(pattern);
  if (!pat.starts_with("/")) {
    if (pat.starts_with("./")) pat.erase(0, 2);
    pat = std::string(root) + "/" + pat;
  }
  if (pat.ends_with("/")) pat.pop_back();
  // A plain pattern covers itself and everything below it; the slash test keeps src from covering
  // src2/a.c.
  if (pat.find_first_of("*?") == std::string::npos)
    return path == pat || (path.starts_with(pat) && path.size() > pat.size() && path[pat.size()] == '/');
  RE2::Options quiet;
  quiet.set_log_errors(false);
  RE2 re(globRE(pat), quiet);
  return re.ok() && RE2::FullMatch(path, re);
}

std::pair<bool, std::string> MayEdit(const std::vector<std::string>& owns, std::string_view root,
                                     std::string_view path) {
  // An empty list means no limit, not that nothing may be changed.
  if (owns.empty() || path.empty()) return {true, ""};
  std::string file = path.starts_with("/") ? clean_path(path) : join_path(root, path);
  std::string dir = clean_path(root);
  // Ownership divides up only the root, so files outside it are allowed.
  if (!root.empty() && file != dir && !file.starts_with(dir == "/" ? dir : dir + "/")) return {true, ""};
  for (const auto& p : owns)
    if (ownsPath(p, dir, file)) return {true, ""};
  std::string joined;
  for (const auto& p : owns) joined += (joined.empty() ? "" : ", ") + p;
  std::string rel = file;
  if (rel.starts_with(dir)) rel.erase(0, dir.size());
  if (rel.starts_with("/")) rel.erase(0, 1);
  return {false, "kelm: this worker may change only " + joined + " in " + dir + "; " + rel +
                     " is another worker's or the coordinator's. Ask the coordinator in your answer instead of "
                     "editing it."};
}

}  // namespace kelm::orch
