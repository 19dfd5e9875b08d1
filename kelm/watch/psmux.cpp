// psmux: a tmux work-alike whose pane ids are unique only within one of its
// several servers, and whose commands are Windows command lines.
#include "kelm/watch/psmux.hpp"

#include "kelm/base/format.hpp"
#include "kelm/mux/capability.hpp"

namespace kelm::watch {

std::vector<std::string> PsmuxArgs(const std::vector<std::string>& args) {
  if (args.empty()) return args;
  // Text between option-like words and real options must stay apart, so send-keys has its own
  // branch. For example send-keys -t X -- -l comes out as send-keys, -t, the rewritten X, then "-"
  // and "l" as two separate keys.
  std::vector<std::string> out;
  if (args[0] == "send-keys" || args[0] == "send") {
    out.push_back(args[0]);
    bool keys = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const auto& a = args[i];
      if (!keys) {
        // The "--" itself is not passed on, and without one every argument counts as an option and
        // none is split.
        if (a == "--") {
          keys = true;
        } else if ((a == "-t" || a == "-N") && i + 1 < args.size()) {
          out.push_back(a);
          out.push_back(a == "-t" ? mux::PsmuxTarget(args[i + 1]) : args[i + 1]);
          ++i;
        } else {
          out.push_back(a);
        }
        continue;
      }
      // Typed text that looks like an option goes character by character.
      if (a == "-l" || a == "-R" || a == "-X" || a == "-H" || a == "-t" || a == "-N") {
        for (char c : a) out.emplace_back(1, c);
      } else {
        out.push_back(a);
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    // The ++i consumes the value, so it is not copied a second time; a trailing -t without a value
    // is passed on as it stands.
    if (args[i] == "-t" && i + 1 < args.size()) out.push_back(mux::PsmuxTarget(args[++i]));
  }
  return out;
}

Result<std::string> ExecPsmux::Run(const Ctx& ctx, const std::vector<std::string>& args) const {
  return mux::Exec(Bin).Run(ctx, PsmuxArgs(args));
}

// Lines are grouped by the server named before "|~|" and each group is parsed alone, because two
// servers may use the same pane id. The second result maps each server to the session name of its
// last row.
std::pair<std::vector<paneRow>, std::map<std::string, std::string>> parsePsmuxPanes(std::string_view out) {
  std::vector<std::string> order;
  std::map<std::string, std::string> byServer;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view l = out.substr(0, nl);
    // A last line without a newline is still read, and out becomes empty, which ends the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto sep = l.find("|~|");
    if (sep == std::string_view::npos || sep == 0) continue;
    std::string server(l.substr(0, sep));
    auto [it, made] = byServer.try_emplace(server);
    // The map sorts by server name, so order keeps the servers in the sequence they first
    // appeared.
    if (made) order.push_back(server);
    it->second.append(l.substr(sep + 3)).push_back('\n');
  }
  std::vector<paneRow> rows;
  std::map<std::string, std::string> servers;
  for (const auto& server : order)
    for (auto& r : parsePanes(byServer[server])) {
      servers[server] = r.session;
      // The session prefix makes the id distinct across servers, for example "work:%1" beside
      // "home:%1".
      r.id = r.session + ":" + r.id;
      r.command = psmuxCommand(r.command);
      r.tty.clear();
      r.group.clear();
      rows.push_back(std::move(r));
    }
  return {std::move(rows), std::move(servers)};
}

// The cut at ".exe" or the first blank comes before the path is stripped, or a slash in an
// argument would win. "C:\Program Files\Git\bin\bash.exe" -l gives bash, blanks in the path
// included, and vim a/b gives vim.
std::string psmuxCommand(std::string_view command) {
  auto unquote = [](std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = unquote(trim(command));
  std::string lower = to_lower(s);
  if (auto exe = lower.find(".exe"); exe != std::string::npos) {
    s = s.substr(0, exe);
  } else if (auto sp = s.find_first_of(" \t\r\n"); sp != std::string_view::npos) {
    s = s.substr(0, sp);
  }
  if (auto slash = s.find_last_of("\\/"); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  // A closing quote can surface only after the cut: "C:\tools\vim" x leaves vim" until this second
  // pass.
  return std::string(unquote(s));
}

// Takes the digits after "/psmux-" up to the next slash: "/tmp/psmux-123/default" gives "123". No
// such part, an empty one or any other character gives "".
std::string psmuxServer(std::string_view socket) {
  auto at = socket.find("/psmux-");
  if (at == std::string_view::npos) return "";
  std::string_view rest = socket.substr(at + 7);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(rest);
}

}  // namespace kelm::watch
