/*
 * Finds a tmux binary under the app's home directory, runs it against one socket and turns its
 * output into typed results. local_tmux pairs the binary with the socket, and the commands here
 * hand that pair to run_tmux, which folds a failed start, a timeout and a bad exit into one error
 * type. tmux_window_state calls it twice in order: the first answer creates the state, the second
 * fills in the client size. The parsers are plain functions over text and need no running tmux.
 */
#include "desktop/core/tmux.hpp"

#include <sys/stat.h>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/process.hpp"
#include "kelm/mux/formats.hpp"

namespace varlith::core {

namespace fs = std::filesystem;

// An empty id is refused because the joined path would otherwise lose a level and point at
// runtime/bin/tmux. stat follows links, so a link to a regular file is accepted, while a directory
// or a missing path gives nothing.
std::optional<fs::path> runtime_tmux_path(std::string_view id) {
  if (id.empty()) return std::nullopt;
  fs::path p = varlith_home() / "runtime" / std::string(id) / "bin" / "tmux";
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return p;
}

std::optional<LocalTmux> local_tmux(const AgentRecord& rec, std::string_view socket) {
  if (socket.empty()) return std::nullopt;
  // The caller's record may name a runtime whose binary is not on disk, so the record is loaded
  // once more and its runtime tried before giving up.
  auto p = runtime_tmux_path(rec.runtime);
  if (!p) {
    auto again = load_agent_record();
    if (!again) return std::nullopt;
    p = runtime_tmux_path(again->runtime);
  }
  if (!p) return std::nullopt;
  return LocalTmux{p->string(), std::string(socket)};
}

Task<Result<std::string>> run_tmux(LocalTmux t, std::vector<std::string> args) {
  Command c;
  c.program = t.tmux;
  // -S is an option of tmux itself, so it must come before the command name that opens args.
  c.args = {"-S", t.socket};
  // kelm's rule: a name or folder tmux would expand as a format (and run a
  // "#(...)" of as a shell job) stands for itself.
  auto literal = kelm::mux::literalArgs(std::move(args));
  c.args.insert(c.args.end(), literal.begin(), literal.end());
  // The result is tested in order: never started, started but not finished in five seconds, then
  // finished with an exit status. finished may be read only after the second test.
  auto r = co_await run_command(std::move(c), std::chrono::seconds(5));
  if (r.start_error) co_return fail(*r.start_error);
  if (!r.finished) co_return fail("deadline has elapsed");
  if (r.finished->status.success()) co_return utf8_lossy(r.finished->out);
  co_return fail(std::string(trim(utf8_lossy(r.finished->err))));
}

namespace {
// Accepts one leading plus, then digits only; empty, signed or overflowing text gives 0. The limit
// is tested after each digit, so v cannot wrap its 64 bits. For a 16-bit U, "65535" is kept, but
// "65536" reaches 6553 * 10 + 6 and returns 0.
template <class U>
U number_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<U>::max()) return 0;
  }
  return static_cast<U>(v);
}
}  // namespace

// The field order must match the format string in tmux_window_state. "@3", a layout, "120", "40",
// "2" and "1" joined by tabs give a zoomed 120 by 40 window with two panes. Fewer than six fields
// is an error; extra ones are ignored.
Result<TmuxWindowState> parse_window_line(std::string_view out) {
  std::string_view line = trim_end(out);
  std::vector<std::string_view> f;
  for (std::size_t i = 0;;) {
    std::size_t j = line.find('\t', i);
    // The last field has no tab after it, so it takes the rest of the line and ends the loop.
    // Adjacent tabs yield an empty field, which keeps later fields at their index.
    f.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (f.size() < 6) return fail("unexpected window line: " + std::string(out));
  TmuxWindowState s;
  s.id = std::string(f[0]);
  s.layout = std::string(f[1]);
  s.width = number_or_zero<std::uint16_t>(f[2]);
  s.height = number_or_zero<std::uint16_t>(f[3]);
  s.panes = number_or_zero<std::uint32_t>(f[4]);
  s.zoomed = f[5] == "1";
  return s;
}

// Uses the first line that is not empty: "\n\n120 40\n80 24" gives 120 by 40. With no such line
// both sizes are set to 0.
void parse_client_line(std::string_view out, TmuxWindowState& s) {
  while (out.starts_with('\n')) out.remove_prefix(1);
  std::string_view line = out.substr(0, out.find('\n'));
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // Trailing blanks leave j equal to i, and no empty word is stored.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  s.client_width = words.size() > 0 ? number_or_zero<std::uint16_t>(words[0]) : 0;
  s.client_height = words.size() > 1 ? number_or_zero<std::uint16_t>(words[1]) : 0;
}

// The window and its clients are read by two separate commands, so the two halves can come from
// slightly different moments. If either fails, no partial state is returned.
Task<Result<TmuxWindowState>> tmux_window_state(LocalTmux t, std::string target) {
  std::vector<std::string> display{"display-message", "-p", "-t", target,
                                   "#{window_id}\t#{window_layout}\t#{window_width}\t#{window_height}\t#{window_"
                                   "panes}\t#{window_zoomed_flag}"};
  auto w = co_await run_tmux(t, std::move(display));
  if (!w) co_return fail(w.error());
  auto s = parse_window_line(*w);
  if (!s) co_return s;
  // The agent's own control-mode client is no view of the window: it prints
  // an empty line, and the first client that does view it decides.
  std::vector<std::string> clients{"list-clients", "-t", target, "-F",
                                   "#{?client_control_mode,,#{client_width} #{client_height}}"};
  auto c = co_await run_tmux(t, std::move(clients));
  if (!c) co_return fail(c.error());
  parse_client_line(*c, *s);
  co_return s;
}

Task<Result<void>> tmux_select_pane(LocalTmux t, std::string pane) {
  std::vector<std::string> args{"select-pane", "-t", pane};
  auto r = co_await run_tmux(std::move(t), std::move(args));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

// No value means unset, which is -u; an empty string is still a value and is passed on. Option
// "status" with "off" gives set-option -t target status off, and without a value set-option -u -t
// target status.
std::vector<std::string> set_option_args(const std::string& target, const std::string& option,
                                         const std::optional<std::string>& value) {
  std::vector<std::string> a{"set-option"};
  if (!value) a.push_back("-u");
  a.insert(a.end(), {"-t", target, option});
  if (value) a.push_back(*value);
  return a;
}

Task<Result<void>> tmux_set_option(LocalTmux t, std::string target, std::string option,
                                   std::optional<std::string> value) {
  auto r = co_await run_tmux(std::move(t), set_option_args(target, option, value));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

}  // namespace varlith::core
