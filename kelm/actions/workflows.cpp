/*
 * Lists the workflow files of a checkout and works out a name and the kinds of runner for each,
 * without a YAML parser. ReadWorkflows picks the files, readCapped loads one, parseWorkflow walks
 * its lines and gathers a runsOn for each job's runs-on, and runnerKinds reduces those to a short
 * list. Indentation and cutKey decide which line is a job, a job's key or part of a block. What
 * the text alone cannot settle, such as an expression, ends as "unknown" rather than as an error.
 */
#include "kelm/actions/workflows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "kelm/base/format.hpp"

namespace kelm::actions {

namespace {

constexpr std::size_t kMaxFile = 262144;
constexpr std::size_t kMaxFiles = 64;

// Counts characters, not columns: a tab is 1 just like a space, so a depth only has meaning
// against other lines indented in the same manner.
std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

}  // namespace

void putWorkflow(Json& j, const Workflow& w) {
  j["file"] = w.File;
  j["name"] = w.Name;
  j["runners"] = w.Runners;
}

namespace internal {

// An expression gets its value only when the workflow runs, so it marks the job instead of
// becoming a label. Empty text, as after the comma in "[a, ]", is dropped.
void runsOn::add(std::string_view label) {
  if (label.find("${{") != std::string_view::npos) {
    unknown = true;
    return;
  }
  if (!label.empty()) labels.emplace_back(label);
}

std::optional<std::string> readCapped(const std::string& path) {
  struct stat st {};
  // The type is checked before opening because opening a FIFO for reading would block until a
  // writer came.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > kMaxFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a file that grew after the stat is refused
  // instead of being cut short unnoticed. A smaller file sets eofbit and failbit, which is why
  // only bad() counts as an error.
  std::string data(kMaxFile + 1, '\0');
  in.read(data.data(), std::streamsize(data.size()));
  if (in.bad()) return std::nullopt;
  data.resize(std::size_t(in.gcount()));
  if (data.size() > kMaxFile) return std::nullopt;
  return data;
}

// Remembers the open quote while walking the line, so a # between quotes is passed over. The
// quotes stay in the result, since later steps need them.
std::string stripComment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      std::string_view before = line.substr(0, i);
      while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
      return std::string(before);
    }
  }
  return std::string(line);
}

std::string unquote(std::string_view text) {
  text = trim(text);
  // The length check keeps a lone quote mark from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::optional<Cut> cutKey(std::string_view line) {
  if (line.starts_with("- ") || line.starts_with("-\t")) return std::nullopt;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  static const RE2 keyRe(R"re(^(?:[A-Za-z0-9_.-]+|"[^"]+"|'[^']+')$)re");
  std::string_view before = line.substr(0, colon), after = line.substr(colon + 1);
  if (!RE2::FullMatch(before, keyRe)) return std::nullopt;
  if (!after.empty() && after.front() != ' ' && after.front() != '\t') return std::nullopt;
  // Only the key loses its quotes. inlineRunsOn must still see them on the value, to tell the
  // label '>-' from the block header >-.
  return Cut{unquote(before), std::string(trim(after))};
}

// The header of a folded or literal block ("|", ">-", "|2+"), unquoted: the
// value lies in the lines below it, which are not read.
bool blockHeader(std::string_view value) {
  static const RE2 header(R"(^[|>](?:[1-9][+-]?|[+-][1-9]?)?$)");
  return RE2::FullMatch(value, header);
}

runsOn inlineRunsOn(std::string_view value) {
  runsOn r;
  std::string_view v = trim(value);
  // An expression anywhere makes the whole inline value unknown, before any label is split off.
  if (v.find("${{") != std::string_view::npos || blockHeader(v)) {
    r.unknown = true;
    return r;
  }
  // After a mapping matched, v is a view into this string, so it has to live as long as v does.
  std::string captured;
  if (v.starts_with("{")) {
    static const RE2 labelsRe(R"(labels\s*:\s*(\[[^\]]*\]|[^,}]+))");
    // "{group: big, labels: [ubuntu-22.04]}" captures "[ubuntu-22.04]", which then goes through
    // the list branch below; "{group: big}" has no labels to find.
    if (!RE2::PartialMatch(v, labelsRe, &captured)) {
      r.unknown = true;
      return r;
    }
    v = captured;
  }
  if (v.starts_with("[")) {
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    for (std::string_view rest = v;;) {
      auto comma = rest.find(',');
      r.add(unquote(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    r.add(unquote(v));
  }
  if (r.labels.empty()) r.unknown = true;
  return r;
}

// The depths are learned, not assumed: the first key under jobs sets jobIndent, and the first
// deeper key of each job sets keyIndent. With "  a:" and "    runs-on: x" they become 2 and 4, so
// a runs-on at depth 10 among a step's inputs is passed over.
std::pair<std::string, std::vector<runsOn>> parseWorkflow(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::string all(text);
    for (std::size_t p; (p = all.find("\r\n")) != std::string::npos;) all.erase(p, 1);
    for (std::string_view rest = all;;) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::string name;
  bool named = false, inJobs = false;
  // npos: unset.
  constexpr std::size_t unset = std::string::npos;
  std::size_t jobIndent = unset, keyIndent = unset;
  std::vector<runsOn> values;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string line = stripComment(lines[i]);
    std::string_view t = trim(line);
    if (t.empty()) {
      ++i;
      continue;
    }
    std::size_t indent = indentOf(line);
    auto cut = cutKey(t);
    // Advanced before the branches, so that every continue below moves on and the block scan
    // starts at the line after runs-on.
    ++i;
    if (indent == 0) {
      inJobs = cut && cut->key == "jobs";
      if (cut && cut->key == "name" && !named) name = unquote(cut->value), named = true;
      jobIndent = keyIndent = unset;
      continue;
    }
    if (!inJobs || !cut) continue;
    if (jobIndent == unset) jobIndent = indent;
    if (indent == jobIndent) {
      // A new job begins, and it may indent its keys differently from the last one.
      keyIndent = unset;
      continue;
    }
    if (indent < jobIndent) continue;
    if (keyIndent == unset) keyIndent = indent;
    if (indent != keyIndent || cut->key != "runs-on") continue;
    if (!cut->value.empty()) {
      values.push_back(inlineRunsOn(cut->value));
      continue;
    }
    // The block below: every line deeper than runs-on, blank lines among them.
    runsOn r;
    bool seen = false;
    for (; i < lines.size(); ++i) {
      std::string b = stripComment(lines[i]);
      std::string_view bt = trim(b);
      if (bt.empty()) continue;
      // i stays on this line, so the outer loop still reads it as the next key or the next job.
      if (indentOf(b) <= indent) break;
      // Items are taken at any depth of the block, which is how those listed below an empty
      // "labels:" get here.
      if (bt.starts_with("- ")) {
        if (blockHeader(trim(bt.substr(2)))) r.unknown = true;
        else r.add(unquote(bt.substr(2)));
        seen = true;
        continue;
      }
      auto k = cutKey(bt);
      if (!k) continue;
      if (k->key == "labels") {
        seen = true;
        if (!k->value.empty()) {
          runsOn in = inlineRunsOn(k->value);
          for (auto& l : in.labels) r.labels.push_back(l);
          if (in.unknown) r.unknown = true;
        }
      } else if (k->key == "group") {
        seen = true;
        // A group alone does not tell what machine it holds. Labels that follow it still win,
        // through the reset after the loop.
        if (r.labels.empty()) r.unknown = true;
      }
    }
    // A plain label decides even beside an expression.
    if (!r.labels.empty()) r.unknown = false;
    if (!seen) r.unknown = true;
    values.push_back(std::move(r));
  }
  return {name, values};
}

std::string labelsKind(const runsOn& r) {
  if (r.unknown || r.labels.empty()) return "unknown";
  static const RE2 hosted("(?i)^(ubuntu|windows|macos)-[a-z0-9.-]+$");
  bool allHosted = true;
  // One "self-hosted" settles the job wherever it stands in the list. Otherwise every label must
  // fit the hosted pattern: "ubuntu-latest" does, "ubuntu" without a dash does not.
  for (const auto& l : r.labels) {
    if (to_lower(l) == "self-hosted") return "self-hosted";
    allHosted = allHosted && RE2::FullMatch(l, hosted);
  }
  return allHosted ? "hosted" : "self-hosted";
}

std::vector<std::string> runnerKinds(const std::vector<runsOn>& values) {
  bool has[3] = {false, false, false};
  static const char* const kinds[3] = {"hosted", "self-hosted", "unknown"};
  for (const auto& v : values) {
    std::string k = labelsKind(v);
    for (int i = 0; i < 3; ++i) has[i] = has[i] || k == kinds[i];
  }
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i)
    if (has[i]) out.emplace_back(kinds[i]);
  return out;
}

}  // namespace internal

std::vector<Workflow> ReadWorkflows(const std::string& root) {
  namespace fs = std::filesystem;
  const std::string dir = (fs::path(root) / ".github" / "workflows").string();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    // A separate error code, so that a failed check on one entry does not end the listing.
    if (it->is_directory(dec)) continue;
    std::string n = it->path().filename().string();
    if (n.ends_with(".yml") || n.ends_with(".yaml")) names.push_back(n);
  }
  // Directory order is unspecified; sorting before the cut makes the same files stay each time.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxFiles) names.resize(kMaxFiles);
  std::vector<Workflow> out;
  for (const auto& n : names) {
    Workflow w{n, n, {}};
    if (auto text = internal::readCapped(dir + "/" + n)) {
      auto [name, values] = internal::parseWorkflow(*text);
      if (!name.empty()) w.Name = name;
      w.Runners = internal::runnerKinds(values);
    } else {
      // A file that cannot be read or is too large is still listed, under its file name.
      w.Runners = {"unknown"};
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace kelm::actions
