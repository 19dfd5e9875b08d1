/*
 * Runs the project subcommands of a command-line tool and turns their results into text for a
 * user. A caller first obtains a ProjectKelm, the program plus the search path it runs with, from
 * the probe or the check, then passes it to save, show or open. Those three build an argument list
 * and share one coroutine, which runs the program and gives output, errors and exit code to a
 * reader for that answer type. The remaining functions work on values already in memory: they word
 * outcomes, pick a session to focus, and form file names and sizes.
 */
#include "desktop/core/flows/project.hpp"

#include <fmt/format.h>

#include "desktop/core/files.hpp"

namespace varlith::core::flows {

namespace {

// A process ended by a signal has no exit code, so readers get nullopt rather than a number.
// Otherwise the low eight bits are kept: -1 becomes 255.
std::optional<std::int32_t> exit_code(const ExitStatus& s) {
  if (s.signaled) return std::nullopt;
  return s.code & 0xFF;
}

// The parameters are taken by value so that they live in the coroutine frame while the program
// runs; the callers are plain functions whose locals are gone by then. Failed is produced here
// just when run_kelm itself gives an error. A non-zero exit still goes to the reader, which
// decides what it means.
template <class T, class Reader>
Task<pj::ProjectAnswer<T>> run_project(ProjectKelm kelm, std::vector<std::string> args, unsigned limit, Reader read) {
  auto r = co_await run_kelm(kelm.program, kelm.search_path, std::move(args), limit);
  if (!r) co_return pj::Failed{r.error().text};
  co_return read(r->out, r->err, exit_code(r->status));
}

bool unsafe(char32_t c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
         c == '|';
}

bool trimmed_char(char c) { return c == ' ' || c == '-' || c == '.'; }

// Trims the end in both modes, and the start as well when front is true. The result is a view into
// s, so the caller's string must outlive it.
std::string_view trim_name(std::string_view s, bool front) {
  if (front)
    while (!s.empty() && trimmed_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed_char(s.back())) s.remove_suffix(1);
  return s;
}

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx. Cutting
// a string just before such a byte would split a character.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The sizes in the saved-file lines: bytes, whole KB, or MB with one decimal.
std::string saved_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  // Rounds to the nearest KB, so 1025 bytes reads "1 KB", where size_text would give "2 KB".
  if (n < 1048576) return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

}  // namespace

// Detects project support by looking for the save command in the help text, not by comparing
// versions. On success the same kelm is handed back, ready for the other calls.
Task<Result<ProjectKelm>> check_project_kelm(ProjectKelm kelm) {
  std::vector<std::string> args;
  args.push_back("project");
  args.push_back("--help");
  auto r = co_await run_kelm(kelm.program, kelm.search_path, std::move(args), 10);
  // The exit code and standard error say nothing here: help may exit 2.
  if (!r || utf8_lossy(r->out).find("kelm project save") == std::string::npos)
    co_return fail("kelm " + kelm.program.version + " has no project files: update kelm");
  co_return kelm;
}

// The login shell's path serves twice: to find the program, and later as the search path for each
// run of it.
Task<Result<ProjectKelm>> probe_project_kelm() {
  auto path_text = co_await login_shell_path();
  auto choice = co_await resolve_kelm(path_text);
  if (!choice) co_return fail("kelm was not found on this machine");
  ProjectKelm kelm{choice->program, path_text};  // g++ 12 cannot take a braced list inside a co_await
  co_return co_await check_project_kelm(std::move(kelm));
}

std::vector<std::string> project_save_args(const std::string& run, const std::string& file, bool archive,
                                           bool with_conversations) {
  std::vector<std::string> a{"project", archive ? "archive" : "save", run, "-o", file};
  if (with_conversations) a.push_back("--with-conversations");
  a.push_back("--json");
  return a;
}
// Saving with conversations gets ten times the limit of a plain save.
unsigned project_save_limit(bool with_conversations) { return with_conversations ? 1800 : 180; }

std::vector<std::string> project_show_args(const std::string& file, const FolderMap& map) {
  std::vector<std::string> a{"project", "show", file};
  push_map_args(a, map);
  a.push_back("--json");
  return a;
}
std::vector<std::string> project_open_args(const std::string& file, const FolderMap& map) {
  std::vector<std::string> a{"project", "open", file};
  push_map_args(a, map);
  a.push_back("--json");
  return a;
}

// Not a coroutine itself: it builds the arguments and returns the task from run_project, which
// owns all it needs.
Task<pj::ProjectAnswer<pj::Saved>> project_save(ProjectKelm kelm, std::string run, std::string file, bool archive,
                                                bool with_conversations) {
  return run_project<pj::Saved>(std::move(kelm), project_save_args(run, file, archive, with_conversations),
                                project_save_limit(with_conversations), pj::read_saved_answer);
}
Task<pj::ProjectAnswer<pj::Shown>> project_show(ProjectKelm kelm, std::string file, FolderMap map) {
  return run_project<pj::Shown>(std::move(kelm), project_show_args(file, map), 60, pj::read_shown_answer);
}
Task<pj::ProjectAnswer<pj::Opened>> project_open(ProjectKelm kelm, std::string file, FolderMap map) {
  return run_project<pj::Opened>(std::move(kelm), project_open_args(file, map), 600, pj::read_opened_answer);
}

// The first machine whose slug or hostname equals the key wins. An empty name falls back to the
// slug, which can be empty too after a hostname match, so callers need to check the text as well
// as the optional.
std::optional<std::string> machine_name_for(const std::vector<machines::Machine>& machines, std::string_view key) {
  for (const auto& m : machines)
    if (m.slug == key || m.hostname == key) return m.name.empty() ? m.slug : m.name;
  return std::nullopt;
}

std::string_view opened_kind_name(OpenedKind k) {
  switch (k) {
    case OpenedKind::Resumed: return "resumed";
    case OpenedKind::New: return "new";
    case OpenedKind::OpenAlready: return "open_already";
    case OpenedKind::NotOpened: return "not_opened";
    // Having no default label lets compilers warn when a new kind is left out of the switch.
    case OpenedKind::Other: break;
  }
  return "other";
}

OpenedLine describe_open_outcome(const pj::OpenedMember& m, const std::vector<machines::Machine>& machines) {
  const std::string where = m.session + ":" + m.window;
  if (m.conversation == "resumed") {
    std::string_view id = m.conv;
    // Shortens the id to eight bytes, but only if the ninth starts a new character; otherwise the
    // whole id is shown. "0123456789ab" becomes "01234567".
    if (id.size() > 8 && !continuation(static_cast<unsigned char>(id[8]))) id = id.substr(0, 8);
    return {"RESUMED", fmt::format("went on with its conversation ({}) in {}", id, where), OpenedKind::Resumed};
  }
  if (m.conversation == "new")
    return {"NEW CONVERSATION",
            fmt::format("in {}: {}, so it was given what kelm kept of its part ({})", where, m.why, tilde_path(m.context)),
            OpenedKind::New};
  if (m.conversation == "open")
    return {"OPEN ALREADY", fmt::format("open already in {}: left as it is", m.pane), OpenedKind::OpenAlready};
  if (m.conversation == "skipped") {
    constexpr std::string_view prefix = "it runs on ";
    std::string why = m.why;
    if (why.size() > 10 && why.starts_with(prefix)) {
      std::string_view after = std::string_view(why).substr(prefix.size());
      // Without a space or comma find_first_of returns npos; the clamp makes the key run to the
      // end and keeps substr(end) below from throwing.
      const std::size_t end = std::min(after.find_first_of(" ,"), after.size());
      std::string_view key = after.substr(0, end);
      auto name = machine_name_for(machines, key);
      // Adds the readable name and keeps the rest of the sentence: with key "m1" named "Studio",
      // "it runs on m1, so" becomes "it runs on Studio (m1), so". A name equal to the key would
      // only repeat it.
      if (name && !name->empty() && *name != key)
        why = fmt::format("it runs on {} ({}){}", *name, key, after.substr(end));
    }
    return {"NOT OPENED", "not opened: " + why, OpenedKind::NotOpened};
  }
  // An unknown outcome is shown with its raw word and reason instead of being dropped.
  return {"?", m.conversation + ": " + m.why, OpenedKind::Other};
}

std::string project_file_name(std::string_view label, std::string_view fallback) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(label[i]);
    // Only ASCII bytes are tested, so multi-byte characters pass through whole. A run of unsafe
    // characters gives one dash: "a/:b" becomes "a-b".
    if (b < 0x80 && unsafe(b)) {
      if (!in_run) out += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    out += static_cast<char>(b);
  }
  std::string name(trim_name(out, true));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (continuation(static_cast<unsigned char>(name[i]))) continue;
    // True on reaching the first byte of the 81st character, so cutting at i keeps exactly 80
    // whole characters. The cut can expose a trailing space, dash or dot, hence the second trim,
    // at the end only.
    if (chars++ == 80) {
      name = std::string(trim_name(std::string_view(name).substr(0, i), false));
      break;
    }
  }
  // A label such as "///" turns into "-" and is trimmed to nothing. The fallback is used as given,
  // without the cleaning above, and the extension comes on top of the 80 characters.
  if (name.empty()) name = fallback.empty() ? "project" : std::string(fallback);
  return name + ".varlith";
}

// The middle lines depend on whether conversations were saved: a count and one line per reference
// if so, otherwise at most one line counting those found here.
std::vector<std::string> project_saved_lines(const pj::Saved& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} — {}, {} agents", tilde_path(s.file), saved_size(s.bytes), s.members.size()));
  if (s.conversations) {
    std::size_t included = 0;
    for (const auto& r : s.refs) included += r.included;
    lines.push_back(fmt::format("With {} of {} conversations:", included, s.refs.size()));
    for (const auto& r : s.refs) {
      if (r.included) lines.push_back(fmt::format("{}: included ({})", r.name, saved_size(r.bytes)));
      else if (r.found) lines.push_back(r.name + ": not included");
      else lines.push_back(r.name + ": not on this machine, so not in the file");
    }
  } else {
    // References not found here are left out of this count, and with none found no line is added.
    std::size_t found = 0;
    for (const auto& r : s.refs) found += r.found;
    if (found == 1)
      lines.push_back("1 conversation is referred to, not in it: it goes on on a machine that has it.");
    else if (found > 1)
      lines.push_back(fmt::format(
          "{} conversations are referred to, not in it: they go on on a machine that has them.", found));
  }
  if (s.archived) lines.push_back("The run " + s.run + " is archived. Opening this file brings it back.");
  return lines;
}

std::optional<std::string> new_conversations_note(const std::vector<pj::OpenedMember>& members) {
  std::size_t n = 0;
  // Counts members that started anew although they carry a conversation id; those without one have
  // nothing to go back to.
  for (const auto& m : members) n += m.conversation == "new" && !m.conv.empty();
  if (n == 0) return std::nullopt;
  std::string head = n == 1 ? "1 of them started a new conversation: its own is"
                            : fmt::format("{} of them started new conversations: their own are", n);
  return head +
         " not on this machine. Opened from a file saved with conversations (on the machine that has them), they go "
         "on with them instead.";
}

// A coordinator with an open session wins wherever it stands in the list; failing that, the first
// member with one is used. Skipped members and unknown outcomes are passed over.
std::optional<std::string> project_focus_session(const std::vector<pj::OpenedMember>& members) {
  const pj::OpenedMember* first = nullptr;
  for (const auto& m : members) {
    if (m.session.empty()) continue;
    if (m.conversation != "new" && m.conversation != "open" && m.conversation != "resumed") continue;
    if (m.role == "coordinator") return m.session;
    if (!first) first = &m;
  }
  if (first) return first->session;
  return std::nullopt;
}

// Flattens the windows into one list, so the borders between them are not visible: "vim (idle),
// sh".
std::string join_name_details(const std::vector<std::vector<RunningProcess>>& windows) {
  std::string out;
  for (const auto& w : windows)
    for (const auto& p : w) {
      if (!out.empty()) out += ", ";
      out += p.command;
      if (!p.state.empty()) out += " (" + p.state + ")";
    }
  return out;
}

std::string size_text(std::uint64_t n) {
  constexpr std::uint64_t mib = 1048576;
  // Rounds up, so any non-empty size shows at least 1 KB: 1 gives "1 KB", 1025 gives "2 KB", and 0
  // stays "0 KB".
  if (n < mib) return fmt::format("{} KB", (n + 1023) / 1024);
  // Whole megabytes drop the decimal: 2097152 gives "2 MB", while 1572864 gives "1.5 MB".
  if (n % mib == 0) return fmt::format("{} MB", n / mib);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / mib);
}

}  // namespace varlith::core::flows
