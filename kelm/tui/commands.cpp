#include "kelm/tui/commands.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/draw.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

constexpr std::string_view kKelmCommands[] = {
    "attach",  "awake",   "ci",       "doc",     "exit",    "goal",    "history", "hooks",  "login",
    "logout",  "ls",      "machines", "orch",    "plugin",  "project", "ptys",    "relay",  "rename",
    "restart", "restore", "rollback", "route",   "service", "set",     "skills",  "status", "task",
    "upgrade", "url",     "usage",    "version", "whoami",  "worker",  "gate",
};

std::string join(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
  return s;
}

// Lines of a child's output: escapes and trailing line ends removed.
std::vector<std::string> outputLines(std::string_view text) {
  std::string plain = stripAnsi(text);
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    auto nl = plain.find('\n', at);
    std::string line = plain.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (char ch : text) {
    if (quote) {
      if (ch == quote)
        quote = 0;
      else
        cur += ch;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      have = true;
    } else if (ch == ' ') {
      if (have || !cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur += ch;
    }
  }
  if (have || !cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string complete(const std::string& input) {
  if (input.find(' ') != std::string::npos) return input;
  std::set<std::string> matches;
  auto offer = [&](std::string_view c) {
    if (c.starts_with(input)) matches.emplace(c);
  };
  for (auto n : viewNames()) offer(n);
  for (auto n : {"windows", "panes", "help", "quit"}) offer(n);
  for (auto n : kKelmCommands) offer(n);
  if (matches.empty()) return input;
  if (matches.size() == 1) return *matches.begin() + " ";
  const std::string& a = *matches.begin();
  const std::string& b = *matches.rbegin();
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return a.substr(0, n);
}

std::string lastLine(std::string_view text) {
  std::string t(trim(stripAnsi(text)));
  auto nl = t.rfind('\n');
  return std::string(trim(nl == std::string::npos ? t : t.substr(nl + 1)));
}

RunOptions kelmCmd(const std::string& exe, const std::vector<std::string>& args) {
  RunOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["KELM_UI"] = "1";
  return o;
}

Merged runMerged(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                 std::stop_token stop) {
  RunOptions o = kelmCmd(exe, args);
  // Its own session: no terminal to read keys from or to draw on.
  o.new_session = true;
  auto p = start(o);
  if (!p) return {"", p.error()};
  Merged m;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  bool killed = false, exited = false, eof = false;
  int status = 0;
  char buf[8192];
  while (!(exited && (eof || (drainUntil && std::chrono::steady_clock::now() >= *drainUntil)))) {
    auto now = std::chrono::steady_clock::now();
    if (!exited && (now >= deadline || stop.stop_requested())) {
      ::kill(-p->pid(), SIGKILL);
      killed = true;
      break;
    }
    if (!exited && ::waitpid(p->pid(), &status, WNOHANG) == p->pid()) {
      exited = true;
      // Something it started may hold the pipe open: a moment for what is left.
      drainUntil = now + std::chrono::milliseconds(200);
      continue;
    }
    if (eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd pf{p->output_fd(), POLLIN, 0};
    int n = ::poll(&pf, 1, 50);
    if (n < 0 && errno != EINTR) eof = true;
    if (n <= 0) continue;
    ssize_t k = ::read(p->output_fd(), buf, sizeof buf);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) {
      eof = true;
      continue;
    }
    if (m.output.size() < (8u << 20)) m.output.append(buf, std::size_t(k));
  }
  if (killed)
    status = p->wait();
  else
    (void)p->wait();  // reaped above; this only marks it so
  if (killed)
    m.err = Error(stop.stop_requested() ? "stopped" : "timed out");
  else if (std::string e = wait_error_text(status); !e.empty())
    m.err = Error(e);
  return m;
}

void App::runCommand(const std::string& line) {
  auto words = splitWords(trim(line));
  if (words.empty()) return;
  bool dropped = false;
  if (words[0] == "kelm") {
    if (words.size() == 1) return;
    words.erase(words.begin());
    dropped = true;
  }
  const std::string first = words[0];
  if (first == "q" || first == "quit" || first == "q!") {
    quit = true;
    return;
  }
  if (first == "help" || first == "?") return pushHelp();
  // A view name with more words, or after "kelm", is the kelm command of
  // that name (":kelm ci", ":doc ls", ":usage guard on").
  if (words.size() == 1 && !dropped)
    if (auto v = makeView(first)) return switchTo(v);
  if (first == "windows" || first == "panes") {
    std::string session = words.size() > 1 ? words[1] : shared;
    switchTo(makeView("sessions"));
    if (auto inner = first == "windows" ? windowsView(session) : panesView(session)) push(tablePage(inner));
    return;
  }
  if (first == "ui") return;
  // The UI's own pane coordinates no run: the workers to list are every
  // run's, as the orchestration view shows them.
  bool list = words.size() > 1 && ((first == "worker" && words[1] == "list") || (first == "orch" && words[1] == "status"));
  if (list && std::find(words.begin(), words.end(), "--all") == words.end()) words.push_back("--all");
  handOverWith(first != "attach", "", words);
}

void App::call(const std::string& method, const std::string& path, std::optional<Json> body, std::string okText) {
  spawn([this, method, path, body = std::move(body), okText = std::move(okText)](std::stop_token stop) {
    auto r = c.raw(method, path, body);
    std::optional<std::string> err;
    if (!r) err = r.error().message();
    later.push(
        [err, okText](App& app) {
          if (err) return app.flashMsg(*err, true);
          app.flashMsg(okText, false);
          app.askRefresh();
        },
        stop);
  });
}

void App::runQuiet(std::string okText, std::vector<std::string> args) {
  flashMsg("kelm " + join(args) + " …", false);
  spawn([this, okText = std::move(okText), args = std::move(args)](std::stop_token stop) {
    Merged m = runMerged(exe, args, std::chrono::seconds(120), stop);
    std::string line = lastLine(m.output);
    std::optional<std::string> err;
    if (m.err) err = m.err->message();
    later.push(
        [line, err, okText](App& app) {
          if (err) return app.flashMsg(line.empty() ? *err : line, true);
          app.flashMsg(line.empty() ? okText : line, false);
          app.askRefresh();
        },
        stop);
  });
}

void App::output(std::string scope, std::vector<std::string> args) {
  auto pg = std::make_shared<Pager>();
  pg->title = "Output";
  pg->scope = std::move(scope);
  pg->lines = {"running kelm " + join(args) + " …"};
  std::string program = exe;
  pg->reload = [program, args](std::stop_token stop) -> Result<std::vector<std::string>> {
    Merged m = runMerged(program, args, std::chrono::seconds(120), stop);
    auto lines = outputLines(m.output);
    if (m.err) {
      lines.emplace_back("");
      lines.push_back("(" + m.err->message() + ")");
    }
    return lines;
  };
  push(pagerPage(pg));
  reloadPager(pg);
}

void App::reloadPager(const std::shared_ptr<Pager>& pg) {
  if (!pg->reload) return;
  auto reload = pg->reload;
  spawn([this, pg, reload](std::stop_token stop) {
    auto r = reload(stop);
    later.push(
        [pg, r = std::move(r)](App& app) {
          if (!r) return app.flashMsg(r.error().message(), true);
          pg->lines = *r;
          if (pg->follow) pg->top = std::max(0, int(pg->lines.size()) - bodyRows(app));
        },
        stop);
  });
}

void App::showPane(const std::string& session, const std::string& paneId) {
  auto pg = std::make_shared<Pager>();
  pg->title = "Output";
  pg->scope = session + " " + paneId;
  pg->follow = true;
  Client client = c;
  std::string path = "/api/panes/history?lines=2000&session=" + query_escape(session) + "&pane=" + query_escape(paneId);
  pg->reload = [client, path](std::stop_token) -> Result<std::vector<std::string>> {
    auto j = client.json("GET", path);
    if (!j) return fail(j.error());
    std::string text;
    if (j->is_object())
      if (auto it = j->find("text"); it != j->end() && it->is_string()) text = it->get<std::string>();
    return outputLines(text);
  };
  push(pagerPage(pg));
  reloadPager(pg);
}

}  // namespace kelm::tui
