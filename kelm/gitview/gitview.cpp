/*
 * Runs git as a child process and turns its output into status and diff records, which the ToJSON
 * functions then shape for clients. Git::run is the one way to the program: it sets the options,
 * environment, time limit and output limit, and its callers hand the text to ParseStatus or
 * ParseDiff. The parsers are pure functions over text and skip records they don't know instead of
 * failing. Each size limit that cuts a status or diff short shows up as a truncated flag on the
 * record or file. Diff can also add untracked files, whose contents come from a callback.
 */
#include "kelm/gitview/gitview.hpp"

#include <charconv>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::gitview {
namespace {

// Limits in bytes (4 << 20 is 4 MiB) bound what is read from git; limits in entries, files and
// lines bound what the records hold.
constexpr std::size_t kStatusLimit = 4 << 20;
constexpr std::size_t kStatusEntries = 500;
constexpr std::size_t kDiffLimit = 4 << 20;
constexpr std::size_t kDiffFiles = 500;
constexpr std::size_t kLinesPerFile = 3000;
constexpr std::size_t kUntrackedLimit = 1 << 20;
constexpr std::size_t kUntrackedFiles = 200;
constexpr std::size_t kRootLimit = 8192;

// The whole text must be a number: "", "12x" and values too large for int64_t all give 0. A
// leading "+" is refused too, so callers strip it first.
int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// s split at single spaces into at most n fields (the last keeps the rest).
std::vector<std::string_view> fields(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  // Stops one field short of n, so a path with spaces in the last field stays in one piece.
  while (out.size() + 1 < n) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// Runs of whitespace count as one separator, so no field is ever empty. The views point into s and
// live no longer than its text.
std::vector<std::string_view> whitespaceFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !ws(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void letters(StatusFile& f, std::string_view xy) {
  if (xy.size() != 2) return;
  // A dot means no change on that side: "M." sets only staged, ".M" only unstaged.
  if (xy[0] != '.') f.staged = std::string(1, xy[0]);
  if (xy[1] != '.') f.unstaged = std::string(1, xy[1]);
}

Json lineJSON(const Line& l) {
  Json j{{"kind", l.kind}};
  // Line numbers start at 1, so 0 means the line does not exist on that side and its key is left
  // out.
  if (l.old) j["old"] = l.old;
  if (l.now) j["new"] = l.now;
  j["text"] = l.text;
  return j;
}

Json hunkJSON(const Hunk& h) {
  Json lines = Json::array();
  for (const auto& l : h.lines) lines.push_back(lineJSON(l));
  return Json{{"header", h.header},     {"oldStart", h.oldStart}, {"oldLines", h.oldLines},
              {"newStart", h.newStart}, {"newLines", h.newLines}, {"lines", std::move(lines)}};
}

}  // namespace

const Error& ErrNotCheckout() {
  static const Error e = Error::sentinel("not in a git checkout");
  return e;
}

Json ToJSON(const StatusFile& f) {
  // Only the path is certain to be present; readers must take a missing key as empty or false.
  Json j{{"path", f.path}};
  if (!f.from.empty()) j["from"] = f.from;
  if (!f.staged.empty()) j["staged"] = f.staged;
  if (!f.unstaged.empty()) j["unstaged"] = f.unstaged;
  if (f.untracked) j["untracked"] = true;
  if (f.conflict) j["conflict"] = true;
  return j;
}

Json ToJSON(const StatusRecord& s) {
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back(ToJSON(f));
  return Json{{"root", s.root},       {"cwd", s.cwd},     {"branch", s.branch},      {"detached", s.detached},
              {"upstream", s.upstream}, {"ahead", s.ahead}, {"behind", s.behind},     {"head", s.head},
              {"files", std::move(files)}, {"truncated", s.truncated}};
}

Json ToJSON(const DiffFile& f) {
  // Path, status, both counts and hunks are always written, even when zero or empty; the other
  // keys appear only when set.
  Json j{{"path", f.path}};
  if (!f.from.empty()) j["from"] = f.from;
  j["status"] = f.status;
  if (f.binary) j["binary"] = true;
  j["additions"] = f.additions;
  j["deletions"] = f.deletions;
  Json hunks = Json::array();
  for (const auto& h : f.hunks) hunks.push_back(hunkJSON(h));
  j["hunks"] = std::move(hunks);
  if (f.truncated) j["truncated"] = true;
  if (!f.hidden.empty()) j["hidden"] = f.hidden;
  return j;
}

Json ToJSON(const DiffRecord& d) {
  Json files = Json::array();
  for (const auto& f : d.files) files.push_back(ToJSON(f));
  return Json{{"root", d.root}, {"cwd", d.cwd}, {"staged", d.staged}, {"files", std::move(files)},
              {"truncated", d.truncated}};
}

Result<RunOutput> Git::run(Deadline deadline, const std::string& folder, std::size_t limit,
                           const std::vector<std::string>& args) const {
  using namespace std::chrono;
  // The shorter of two limits wins: with Timeout zero and 3 s left to the deadline git gets 3 s,
  // with 30 s left it gets 10 s.
  milliseconds own = Timeout.count() > 0 ? Timeout : milliseconds(10000);
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  // A deadline already passed fails here, before any process is started.
  if (left <= milliseconds(0)) return fail("git: the request's deadline passed");
  RunOptions o;
  // These global options must come before the subcommand in args. With quotepath off, bytes above
  // ASCII come out plain, but names with quotes, tabs or backslashes are still quoted in diffs,
  // hence unquote.
  o.argv = {Bin.empty() ? "git" : Bin, "-C", folder, "-c", "core.fsmonitor=false", "-c", "core.quotepath=false",
            "-c", "color.ui=false", "--no-pager"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Without optional locks a status does not write the refreshed index back. The C locale keeps
  // git's messages in English, which the "not a git repository" test below depends on.
  o.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"},
           {"GIT_PAGER", "cat"},        {"PAGER", "cat"}};
  o.timeout = std::min(own, left);
  o.max_output = limit;
  auto r = kelm::run(o);
  if (!r) return fail(r.error());
  RunOutput out{std::move(r->out), r->truncated};
  // Tested before the exit status: output that hit the limit counts as success however git ended,
  // so each caller must look at cut.
  if (out.cut) return out;
  if (!r->ok()) {
    std::string err(trim(r->err));
    if (err.find("not a git repository") != std::string::npos) return fail(ErrNotCheckout());
    return fail(err.empty() ? status_text(*r) : err);
  }
  return out;
}

std::string Git::Root(Deadline deadline, const std::string& folder) const {
  auto r = run(deadline, folder, kRootLimit, {"rev-parse", "--show-toplevel"});
  // Half a path could name some other folder, so a cut answer is dropped.
  if (!r || r->cut) return "";
  return std::string(trim(r->out));
}

Result<StatusRecord> Git::Status(Deadline deadline, const std::string& top) const {
  auto r = run(deadline, top, kStatusLimit,
               {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"});
  if (!r) return fail(r.error());
  StatusRecord s = ParseStatus(r->out);
  s.root = top;
  // Either limit may have struck: the parser's entry count or the byte limit of the run.
  s.truncated = s.truncated || r->cut;
  return s;
}

StatusRecord ParseStatus(std::string_view out) {
  StatusRecord s;
  std::vector<std::string_view> recs;
  while (!out.empty()) {
    auto z = out.find('\0');
    // When no NUL is left, z is npos and substr takes the whole rest; a final NUL adds no empty
    // record.
    recs.push_back(out.substr(0, z));
    if (z == std::string_view::npos) break;
    out.remove_prefix(z + 1);
  }
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    if (rec.empty()) continue;
    // Tested before an entry is added, so exactly 500 entries are not truncated; the 501st sets
    // the flag. Header records pass regardless.
    if (s.files.size() >= kStatusEntries && rec[0] != '#') {
      s.truncated = true;
      break;
    }
    if (rec[0] == '#') {
      auto f = whitespaceFields(rec);
      if (f.size() < 3) continue;
      if (f[1] == "branch.ab" && f.size() >= 4) {
        // "# branch.ab +2 -1" gives ahead 2 and behind 1. The signs go first because number
        // refuses "+" and would return a negative behind.
        std::string_view a = f[2], b = f[3];
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        s.ahead = number(a);
        s.behind = number(b);
      } else if (f[1] == "branch.oid") {
        // A repository with no commit yet reports "(initial)", and head stays empty.
        if (f[2] != "(initial)" && f[2].size() >= 7) s.head = std::string(f[2].substr(0, 7));
      } else if (f[1] == "branch.head") {
        s.branch = std::string(f[2]);
        s.detached = f[2] == "(detached)";
      } else if (f[1] == "branch.upstream") {
        s.upstream = std::string(f[2]);
      }
      continue;
    }
    StatusFile file;
    if (rec[0] == '1') {
      // The path is the last of 9 fields for a plain change, of 10 for a rename or copy (one more
      // for the score) and of 11 for a conflict (three stages). A wrong count would cut paths at
      // their spaces.
      auto f = fields(rec, 9);
      if (f.size() != 9) continue;
      file.path = std::string(f[8]);
      letters(file, f[1]);
    } else if (rec[0] == '2') {
      auto f = fields(rec, 10);
      if (f.size() != 10) continue;
      file.path = std::string(f[9]);
      letters(file, f[1]);
      // Under -z the old path is a record of its own. It must be consumed here, or the loop would
      // read it as the next entry.
      if (i + 1 < recs.size()) file.from = std::string(recs[++i]);
    } else if (rec[0] == 'u') {
      auto f = fields(rec, 11);
      if (f.size() != 11) continue;
      file.path = std::string(f[10]);
      letters(file, f[1]);
      file.conflict = true;
    } else if (rec[0] == '?' && rec.size() >= 3) {
      // Skips the "? " mark.
      file.path = std::string(rec.substr(2));
      file.untracked = true;
    } else {
      continue;
    }
    s.files.push_back(std::move(file));
  }
  return s;
}

namespace internal {

Hunk parseHunkHeader(std::string_view line) {
  Hunk h;
  h.header = std::string(line);
  // Steps over "@@ "; the min keeps substr from throwing on a shorter line.
  std::string_view rest = line.substr(std::min<std::size_t>(3, line.size()));
  auto end = rest.find(" @@");
  if (end == std::string_view::npos) return h;
  for (auto f : whitespaceFields(rest.substr(0, end))) {
    std::string_view v = f.substr(1);
    auto comma = v.find(',');
    int64_t start = number(v.substr(0, comma));
    // Git leaves out a count of 1: "@@ -5 +5,2 @@" means one old line and two new ones.
    int64_t count = comma == std::string_view::npos ? 1 : number(v.substr(comma + 1));
    if (f[0] == '-') h.oldStart = start, h.oldLines = count;
    else if (f[0] == '+') h.newStart = start, h.newLines = count;
  }
  return h;
}

std::string unquote(std::string_view s) {
  // Text not wrapped in quotes is returned unchanged, backslashes included.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) {
      out.push_back('\\');
      break;
    }
    char n = s[i + 1];
    if (n >= '0' && n <= '3') {
      if (i + 3 < s.size() && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        // Three octal digits make one byte: \303\251 becomes 195 and 169, the two UTF-8 bytes of
        // "é". The jump of 3 plus the loop's own step passes all four characters.
        out.push_back(char((n - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
      } else {
        // Not an octal escape: the backslash goes, the digit stays.
      }
      continue;
    }
    // The two strings pair up by position. A character not listed stands for itself, which covers
    // \" and \\.
    static const std::string_view from = "abfnrtv", to = "\a\b\f\n\r\t\v";
    auto k = from.find(n);
    out.push_back(k == std::string_view::npos ? n : to[k]);
    ++i;
  }
  return out;
}

std::string diffPath(std::string_view rest, std::string_view prefix) {
  // Git ends a name that has spaces with a tab. It must go before unquote, which looks for a quote
  // as the last character.
  if (rest.ends_with('\t')) rest.remove_suffix(1);
  if (!rest.starts_with('"')) rest = rest.substr(0, rest.find('\t'));
  std::string p = unquote(rest);
  // The file does not exist on this side; callers take "" as "keep the path you have".
  if (p == "/dev/null") return "";
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  return p;
}

// Splits "a/old b/new", where a path may itself contain the space that separates the two. It
// returns two empty strings when it finds no split.
std::pair<std::string, std::string> gitHeaderPaths(std::string_view s) {
  auto dropPrefix = [](std::string v, std::string_view pre) {
    if (v.starts_with(pre)) v.erase(0, pre.size());
    return v;
  };
  if (s.starts_with('"') || s.ends_with('"')) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') ++i;
      if (i >= s.size()) break;
      if (s[i] == '"') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        j = std::min(j, s.size() - 1);
        tokens.push_back(unquote(s.substr(i, j - i + 1)));
        i = j + 1;
      } else if (tokens.size() == 1) {
        tokens.emplace_back(s.substr(i));
        i = s.size();
      } else {
        std::size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        tokens.emplace_back(s.substr(i, j - i));
        i = j;
      }
    }
    if (tokens.size() != 2) return {"", ""};
    return {dropPrefix(tokens[0], "a/"), dropPrefix(tokens[1], "b/")};
  }
  // When both names are equal the text is two halves around a space, hence of odd length. "a/x b/y
  // b/x b/y" has 15 characters and splits at index 7, giving "x b/y"; a search for " b/" would
  // stop too early.
  if (s.size() % 2 == 1) {
    std::size_t half = s.size() / 2;
    std::string_view a = s.substr(0, half), b = s.substr(half + 1);
    if (s[half] == ' ' && a.starts_with("a/") && b.starts_with("b/") && a.substr(2) == b.substr(2))
      return {std::string(a.substr(2)), std::string(a.substr(2))};
  }
  // The names differ, as in a rename, so this takes the first " b/". ParseDiff later overwrites
  // the result from the "rename from" and "rename to" lines.
  auto sep = s.find(" b/");
  if (sep == std::string_view::npos) return {"", ""};
  return {dropPrefix(std::string(s.substr(0, sep)), "a/"), std::string(s.substr(sep + 3))};
}

}  // namespace internal

std::pair<std::vector<DiffFile>, bool> ParseDiff(std::string_view text) {
  using namespace internal;
  std::vector<DiffFile> files;
  std::optional<DiffFile> file;
  std::optional<Hunk> hunk;
  // Decides how "--- " is read: before the first hunk it names the old file, inside one it is a
  // deleted line that began with "-- ".
  bool inHunks = false;
  int64_t oldN = 0, newN = 0;
  // Lines stored for the current file across all its hunks; reset at each file header.
  std::size_t kept = 0;
  // Does nothing when no hunk is open, so it can be called at every boundary.
  auto closeHunk = [&] {
    if (file && hunk) file->hunks.push_back(std::move(*hunk));
    hunk.reset();
  };
  auto closeFile = [&] {
    closeHunk();
    if (!file) return;
    // Git prints no mode or rename line for a plain edit, so an empty status means modified.
    if (file->status.empty()) file->status = "modified";
    files.push_back(std::move(*file));
    file.reset();
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    bool last = nl == std::string_view::npos || nl + 1 == text.size();
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("diff --git ")) {
      closeFile();
      // Only a file beyond the limit triggers this, so a diff of exactly 500 files is complete.
      if (files.size() >= kDiffFiles) return {std::move(files), true};
      auto [o, n] = gitHeaderPaths(line.substr(11));
      file.emplace();
      file->path = n;
      if (!o.empty() && o != n) file->from = o;
      inHunks = false;
      kept = 0;
      continue;
    }
    if (!file) continue;
    if (line.starts_with("@@ ")) {
      closeHunk();
      Hunk h = parseHunkHeader(line);
      oldN = h.oldStart;
      newN = h.newStart;
      inHunks = true;
      // After truncation no further hunk is kept, but its lines are still read for the counts.
      if (!file->truncated) hunk = std::move(h);
      continue;
    }
    if (!inHunks) {
      if (line.starts_with("new file mode")) file->status = "added";
      else if (line.starts_with("deleted file mode")) file->status = "deleted";
      else if (line.starts_with("rename from ")) file->from = unquote(line.substr(12)), file->status = "renamed";
      else if (line.starts_with("rename to ")) file->path = unquote(line.substr(10)), file->status = "renamed";
      else if (line.starts_with("Binary files ")) file->binary = true, file->hidden = "binary";
      else if (line.starts_with("--- ")) {
        std::string p = diffPath(line.substr(4), "a/");
        // A rename or a header with two names has already set from; this fills it only when
        // neither did.
        if (!p.empty() && file->status != "renamed" && file->from.empty() && p != file->path) file->from = p;
      } else if (line.starts_with("+++ ")) {
        std::string p = diffPath(line.substr(4), "b/");
        // A deleted file has /dev/null here and keeps the path from its header.
        if (!p.empty()) file->path = p;
      }
      continue;
    }
    if (line.empty() && last) break;
    Line l;
    if (line.starts_with('+')) {
      // After "@@ -10,3 +12,4 @@" a context line is old 10 and new 12, a deletion after it is old
      // 11, and an addition after that is new 13.
      l = {"add", 0, newN++, std::string(line.substr(1))};
      file->additions++;
    } else if (line.starts_with('-')) {
      l = {"del", oldN++, 0, std::string(line.substr(1))};
      file->deletions++;
    } else if (line.empty() || line.starts_with(' ')) {
      l = {"context", oldN++, newN++, line.empty() ? "" : std::string(line.substr(1))};
    } else {
      continue;
    }
    // Comes after the counting, so additions and deletions cover the whole file even when its
    // lines are cut.
    if (file->truncated) continue;
    if (kept < kLinesPerFile) {
      if (hunk) hunk->lines.push_back(std::move(l));
      ++kept;
    } else {
      file->truncated = true;
      // The partly filled hunk is kept; its header still gives the full ranges.
      closeHunk();
    }
  }
  closeFile();
  return {std::move(files), false};
}

// Dresses an untracked file as a diff with one hunk of added lines, so clients can show it like
// the rest. A hidden or empty file gets no hunk.
DiffFile AddedFile(const std::string& path, std::string_view text, const std::string& hidden) {
  DiffFile f;
  f.path = path;
  f.status = "untracked";
  f.hidden = hidden;
  f.binary = hidden == "binary";
  if (!hidden.empty() || text.empty()) return f;
  // A final newline ends the last line and does not start another: "a\nb\n" is two lines, with the
  // header "@@ -0,0 +1,2 @@".
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  Hunk h;
  h.header = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@";
  h.newStart = 1;
  h.newLines = int64_t(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= kLinesPerFile) {
      f.truncated = true;
      break;
    }
    std::string_view t = lines[i];
    if (t.ends_with('\r')) t.remove_suffix(1);
    h.lines.push_back({"add", 0, int64_t(i + 1), std::string(t)});
    // Counts only the lines kept, unlike ParseDiff; the full number is in newLines.
    f.additions++;
  }
  f.hunks.push_back(std::move(h));
  return f;
}

Result<DiffRecord> Git::Diff(Deadline deadline, const std::string& top, bool staged, const std::string& path,
                             const Untracked& untracked) const {
  // The user's git settings must not change the format: the parser needs the a/ and b/ prefixes,
  // and external diff or textconv programs would replace the text.
  std::vector<std::string> args{"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames",
                                "--no-relative", "--src-prefix=a/", "--dst-prefix=b/", "-U3"};
  if (staged) args.emplace_back("--staged");
  // After "--" git takes the filter as a path, even if it looks like an option or a branch.
  if (!path.empty()) args.insert(args.end(), {"--", path});
  auto r = run(deadline, top, kDiffLimit, args);
  if (!r) return fail(r.error());
  DiffRecord d;
  d.root = top;
  d.staged = staged;
  auto [files, stopped] = ParseDiff(r->out);
  d.files = std::move(files);
  d.truncated = stopped || r->cut;
  // Untracked files are never staged, and a diff already over its limit gets nothing more.
  if (staged || !untracked || d.truncated) return d;
  std::vector<std::string> ls{"ls-files", "--others", "--exclude-standard", "-z"};
  if (!path.empty()) ls.insert(ls.end(), {"--", path});
  auto o = run(deadline, top, kUntrackedLimit, ls);
  // A failed listing still returns the tracked changes, without an error.
  if (!o) return d;
  std::string_view names = o->out;
  std::size_t added = 0;
  while (!names.empty()) {
    auto z = names.find('\0');
    std::string name(names.substr(0, z));
    names.remove_prefix(z == std::string_view::npos ? names.size() : z + 1);
    if (name.empty()) continue;
    // Both limits apply: after 450 changed files only 50 untracked ones fit, though 200 would be
    // allowed.
    if (added >= kUntrackedFiles || d.files.size() >= kDiffFiles) {
      d.truncated = true;
      break;
    }
    // The callback supplies the text, or the reason to hide it, which AddedFile records in its
    // place.
    auto [text, hidden] = untracked(name);
    d.files.push_back(AddedFile(name, text, hidden));
    ++added;
  }
  if (o->cut) d.truncated = true;
  return d;
}

std::optional<std::string> cleanRel(std::string_view p) {
  std::string c = clean_path(p);
  // Tested after cleaning, when only leading ".." parts can still climb out. The slash in "../"
  // matters: a file named "..notes" is allowed.
  if (c == ".." || c.starts_with("../") || c.starts_with('/')) return std::nullopt;
  return c;
}

}  // namespace kelm::gitview
