// kelm project: a run of agents saved as one .varlith file, and opened again.

#include "kelm/cli/project.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/flags.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/lines.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/project/project.hpp"

namespace kelm::cli {
namespace {

namespace fs = std::filesystem;

const std::string kProjectYellow = "\x1b[33m", kProjectReset = "\x1b[0m";

// The value of a flag given as "flag value" or "flag=value", anywhere.
std::optional<std::string> valueOf(const Args& all, std::string_view flag) {
  // The first match wins, and a flag that is the last word has no value and is passed over. "-o=a"
  // gives "a", cut after the flag and its equals sign.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == flag && i + 1 < all.size()) return all[i + 1];
    if (all[i].starts_with(std::string(flag) + "=")) return all[i].substr(flag.size() + 1);
  }
  return std::nullopt;
}

// The words that are neither flags nor values of flags. -o and --map must drop the next word too:
// {"-o", "out", "r-1", "--force"} gives {"r-1"}, where "out" would otherwise be taken for the run.
// The "flag=value" forms are one word and fall to the dash rule; a lone "-" is kept.
Args positional(const Args& rest) {
  Args out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "-o" || a == "--map") {
      ++i;
      continue;
    }
    if (a.starts_with("-") && a != "-") continue;
    out.push_back(a);
  }
  return out;
}

// Needed for answers typed at the prompt, which no shell has expanded. With HOME=/home/me, "~/src"
// becomes "/home/me" + "/src". "~other/src" is left alone, and so is everything when HOME is unset
// or empty.
std::string expandHome(const std::string& p) {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return p;
  if (p == "~") return h;
  if (p.starts_with("~/")) return std::string(h) + p.substr(1);
  return p;
}

// Gathers every --map into one table from saved folder to folder here; if a saved folder is given
// twice, the later one counts. A --map that is the last word is ignored.
project::FolderMap maps(const Args& all, bool json) {
  project::FolderMap m;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string v;
    if (all[i] == "--map") {
      if (i + 1 >= all.size()) continue;
      v = all[++i];
    } else if (all[i].starts_with("--map=")) {
      v = all[i].substr(6);
    } else {
      continue;
    }
    // Splits at the first equals sign, so "/a=/b=c" maps "/a" to "/b=c", and a saved folder with
    // "=" in its name cannot be given. Either side being empty is an error.
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
      die(json, Json::object(), "--map <folder as saved>=<folder here>, not " + quote(v));
    m[project::CleanPath(expandHome(v.substr(0, eq)))] = project::CleanPath(expandHome(v.substr(eq + 1)));
  }
  return m;
}

// Gives tx the signature that project::Save and project::Open call; the context is not used.
Result<std::string> projectTmux(const project::Ctx&, const std::vector<std::string>& args) { return tx(args); }

std::string hostName() {
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string sizeText(int64_t bytes) {
  char buf[64];
  // Steps at 1024 and 1048576: 1023 gives "1023 bytes", 1536 gives "2 KB", 1572864 gives "1.5 MB".
  // Just under a megabyte, rounding still shows "1024 KB".
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%lld bytes", (long long)bytes);
  else if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.0f KB", double(bytes) / 1024);
  else std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1048576);
  return buf;
}

// Names, folders and words of a project file are the sender's: printed only
// through printable.
std::string joinedNames(const std::vector<std::string>& v) { return printable(joined(v, ", ")); }

// Serves both save and archive; archive is a save followed by retiring the run. The run comes from
// the first positional word or, without one, from the tmux pane the command runs in.
int projectSave(const Args& all, const Args& rest, bool json, bool archive) {
  Args pos = positional(rest);
  std::string id = pos.empty() ? "" : pos[0];
  if (id.empty()) {
    const char* t = std::getenv("TMUX");
    const char* p = std::getenv("TMUX_PANE");
    if (t && *t && p && *p) id = workRun(p);
  }
  if (id.empty())
    die(json, Json::object(),
        "which run? kelm project save r-… (kelm orch history --all lists them), or run it in a pane of one");
  auto loaded = project::LoadRun(id);
  if (!loaded) die(json, Json::object(), loaded.error().message());
  const orch::Run& run = loaded->run;
  Fields f{{"run", run.id}};
  if (archive && loaded->archived)
    die(json, f, run.id + " is archived already: kelm project save " + run.id + " writes its file");
  std::string file;
  if (auto o = valueOf(all, "-o")) {
    // "-o out" writes out.varlith. A file named by -o is written over without --force; only the
    // default name below is guarded.
    file = o->ends_with(".varlith") ? *o : *o + ".varlith";
  } else {
    file = project::FileName(run);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link with this name also counts as
    // there.
    if (fs::exists(fs::symlink_status(file, ec)) && !hasFlag(all, "--force"))
      die(json, f, file + " is there already: -o <file> (or --force) to write over it");
  }
  bool conv = hasFlag(all, "--with-conversations");
  if (conv && !json)
    std::fprintf(stderr, "  %swarning:%s %s\n", kProjectYellow.c_str(), kProjectReset.c_str(), std::string(project::kWarning).c_str());
  auto saved = project::Save(project::Ctx(), run, loaded->archived, file, conv, projectTmux, hostName(), version(),
                             std::chrono::system_clock::now());
  if (!saved) die(json, f, "could not write " + file + ": " + saved.error().message());
  if (archive) {
    // Retires the run only once its file is written, so a failed save leaves the run as it was. If
    // this step fails the file stays, and the error names both.
    if (auto r = orch::Archive(run.id, "archived as the project " + saved->file); !r)
      die(json, Fields{{"file", saved->file}, {"run", run.id}},
          saved->file + " is written, but the run was not retired: " + r.error().message());
    saved->archived = true;
  }
  if (json) {
    Json j = project::ToJSON(*saved);
    j["archived"] = saved->archived;
    j["warning"] = saved->warning;
    j["ok"] = true;
    printJSON(sortedKeys(j));
    return 0;
  }
  std::printf("  %s: %s, %zu agents, %s\n", saved->file.c_str(), quote(saved->label).c_str(), saved->members.size(),
              sizeText(saved->bytes).c_str());
  int included = 0, found = 0;
  // included and found are flags added up as 0 or 1: conversations put into the file, and
  // conversations that were found.
  for (const auto& r : saved->refs) {
    included += r.included;
    found += r.found;
  }
  if (conv)
    std::printf("  with %d of %zu conversations\n", included, saved->refs.size());
  else if (found > 0)
    std::printf(
        "  %d conversations are referred to, not in it: they go on on a machine that has them\n"
        "  (--with-conversations puts them in)\n",
        found);
  if (saved->archived)
    std::printf("  %s is retired (kelm project open %s, or kelm orch unarchive %s, brings it back); its panes are left "
                "as they are\n",
                run.id.c_str(), fs::path(saved->file).filename().c_str(), run.id.c_str());
  return 0;
}

// Opens the file named by the first positional word and hands its path back through file. A
// missing name or unreadable file ends the command here, so callers get a project they can use and
// close it themselves.
std::unique_ptr<project::Project> readFile(const Args& rest, bool json, std::string& file) {
  Args pos = positional(rest);
  if (pos.empty()) die(json, Json::object(), "which file? kelm project open <file>.varlith");
  file = pos[0];
  auto p = project::Read(file);
  if (!p) die(json, Json::object(), printable(p.error().message()));
  return std::move(*p);
}

int projectShow(const Args& all, const Args& rest, bool json) {
  std::string file;
  auto p = readFile(rest, json, file);
  auto map = maps(all, json);
  // Takes the same --map flags as open, so a mapping can be tried here before anything is started.
  auto plan = p->Plan(map);
  struct Row {
    // Points into p->tree.members, so the rows hold only as long as p and that list are left
    // alone.
    const project::Member* m;
    std::string open, why;
  };
  std::vector<Row> rows;
  for (const auto& m : p->tree.members) {
    Row r{&m, "", ""};
    // The order decides the reason shown: a member on another machine is skipped for that even if
    // its pane was closed too. Only a live, local member is asked about its conversation.
    if (!m.machine.empty()) r = {&m, "skipped", "it runs on " + m.machine};
    else if (!m.live) r = {&m, "skipped", "its pane was closed before the project was saved"};
    else r.open = p->HasConversation(m) ? "resumed" : "new";
    rows.push_back(std::move(r));
  }
  if (json) {
    Json members = Json::array();
    for (const auto& r : rows) {
      Json j = project::ToJSON(*r.m);
      j["open"] = r.open;
      // The folder it would start in here, given only when the plan has one and the member is not
      // skipped.
      if (auto d = plan.dirs.find(r.m->name); d != plan.dirs.end() && r.open != "skipped") j["dirNow"] = d->second;
      if (!r.why.empty()) j["why"] = r.why;
      members.push_back(std::move(j));
    }
    // An empty list, not null: the desktop opens the project on this answer.
    Json missing = Json::array();
    for (const auto& d : plan.missing) missing.push_back(project::ToJSON(d));
    p->Close();
    printJSON(Json{{"manifest", project::ToJSON(p->manifest)}, {"members", members}, {"missing", missing}, {"ok", true}});
    return 0;
  }
  const auto& man = p->manifest;
  std::printf("  %s (%s), saved %s", quote(man.label).c_str(), printable(man.run).c_str(),
              printable(man.saved).c_str());
  if (!man.host.empty()) std::printf(" on %s", printable(man.host).c_str());
  std::printf("\n");
  if (man.conversations)
    std::printf("  %swith conversations:%s %s\n", kProjectYellow.c_str(), kProjectReset.c_str(),
                printable(man.warning).c_str());
  for (const auto& r : rows) {
    std::string line = r.open == "resumed" ? "goes on with its conversation"
                       : r.open == "new"   ? "a new conversation (its own is not here)"
                                           : "not opened: " + printable(r.why);
    std::printf("  %s %s %s\n", padded(printable(r.m->name), 14).c_str(), padded(printable(r.m->role), 11).c_str(),
                line.c_str());
  }
  // Each folder the plan could not place is printed with the --map argument that would place it,
  // leaving just the new path to fill in.
  for (const auto& d : plan.missing) {
    std::string dir = printable(d.dir);
    std::printf("  %smissing:%s %s (%s): --map %s=<folder here>\n", kProjectYellow.c_str(), kProjectReset.c_str(),
                dir.c_str(), joinedNames(d.members).c_str(), dir.c_str());
  }
  p->Close();
  return 0;
}

// Words one member's result. "open", "resumed" and "new" are told apart by conversation; anything
// else counts as not opened and shows its reason.
std::string openedLine(const project::OpenedMember& m) {
  std::string place = printable(m.session + ":" + m.window), why = printable(m.why);
  if (m.conversation == "open") return "open already in " + printable(m.pane) + ": left as it is";
  if (m.conversation == "resumed")
    return "went on with its conversation (" + printable(m.conv.substr(0, 8)) + ") in " + place;
  if (m.conversation == "new")
    return kProjectYellow + "NEW CONVERSATION" + kProjectReset + " in " + place + ": " + why +
           ", so it was given what kelm kept of its part (" + printable(m.context) + ")";
  return "not opened: " + why;
}

int projectOpen(const Args& all, const Args& rest, bool json) {
  std::string file;
  auto p = readFile(rest, json, file);
  project::OpenOptions o;
  o.tmux = projectTmux;
  o.map = maps(all, json);
  o.name = fs::path(file).filename().string();
  // Declared outside the callback, which holds it by reference, so it lives through the whole of
  // Open and serves every question.
  LineReader in(STDIN_FILENO);
  // Asks only when a person can both see the question and answer it. With --json or a redirected
  // stdin or stderr, ask stays unset. The question goes to stderr, so stdout carries only the
  // result.
  if (!json && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO))
    o.ask = [&](const std::string& dir, const std::vector<std::string>& members) {
      std::fprintf(stderr, "  %s worked in %s, which is not on this machine.\n  Where is it now? (Enter stops) ",
                   joinedNames(members).c_str(), printable(dir).c_str());
      std::fflush(stderr);
      auto line = in.line();
      // End of input reads as an empty answer, the same as pressing Enter, which stops the
      // opening.
      std::string answer(trim(line.value_or("")));
      return answer.empty() ? answer : expandHome(answer);
    };
  auto opened = project::Open(project::Ctx(), *p, o);
  if (!opened) {
    // Missing folders get exit code 3 and, with --json, the list of them, so that a caller can ask
    // for the folders and try again with --map. Other errors go through die.
    if (opened.error().missing) {
      if (json) {
        Json missing = Json::array();
        for (const auto& d : opened.error().missing->Dirs) missing.push_back(project::ToJSON(d));
        printJSON(Json{{"error", "folders not on this machine"}, {"missing", missing}, {"ok", false}});
      } else {
        std::fprintf(stderr, "  nothing was opened: %s\n", opened.error().message.c_str());
      }
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(3);
    }
    p->Close();
    die(json, Json::object(), printable(opened.error().message));
  }
  p->Close();
  if (json) {
    Json members = Json::array();
    for (const auto& m : opened->members) members.push_back(project::ToJSON(m));
    printJSON(Json{{"installed", opened->installed}, {"label", opened->label}, {"members", members}, {"ok", true},
                   {"record", opened->record}, {"run", opened->run}});
    return 0;
  }
  std::string where = opened->record == "file"   ? "its record came with the file"
                      : opened->record == "here" ? "its record was on this machine already and is kept"
                                                 : "it was archived here and is back";
  std::printf("  opened %s (%s): %s\n", quote(opened->label).c_str(), printable(opened->run).c_str(), where.c_str());
  int fresh = 0;
  for (const auto& m : opened->members) {
    std::printf("  %s %s\n", padded(printable(m.name), 14).c_str(), openedLine(m).c_str());
    // Counts only new conversations of members that have a conv, since the hint below is about
    // conversations that exist elsewhere.
    if (m.conversation == "new" && !m.conv.empty()) ++fresh;
  }
  if (fresh > 0)
    std::printf(
        "  %s%d of them started new conversations:%s their own are not on this machine. Opened from a file saved\n"
        "  with --with-conversations (on the machine that has them), they go on with them instead.\n",
        kProjectYellow.c_str(), fresh, kProjectReset.c_str());
  return 0;
}

}  // namespace

// Finds the first "project" and takes the word after it as the subcommand, so flags may stand
// before it: {"--json", "project", "save", "r-1"} gives "save" with rest {"r-1"}. The handlers get
// all as well as rest, so that flags from both places count.
int projectCommand(const Args& all) {
  bool json = hasJSON(all);
  std::size_t at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "project") {
      at = i;
      break;
    }
  // Also covers a list without "project", where at is still all.size().
  if (at + 1 >= all.size() || all[at + 1] == "help") {
    std::fputs(commandHelp("project").c_str(), stdout);
    return 0;
  }
  const std::string& sub = all[at + 1];
  Args rest(all.begin() + std::ptrdiff_t(at) + 2, all.end());
  // Checked before the subcommand is looked at, so a bad flag is reported even when the subcommand
  // is unknown.
  if (std::string msg = checkFlags(rest, projectFlags(), nullptr); !msg.empty()) die(json, Json::object(), msg);
  if (sub == "save") return projectSave(all, rest, json, false);
  if (sub == "archive") return projectSave(all, rest, json, true);
  if (sub == "show") return projectShow(all, rest, json);
  if (sub == "open") return projectOpen(all, rest, json);
  // Prints the same help as when it is asked for, but with exit code 1 to mark the unknown
  // subcommand.
  std::fputs(commandHelp("project").c_str(), stdout);
  return 1;
}

}  // namespace kelm::cli
