#include "kelm/tui/attach.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/commands.hpp"
#include "kelm/tui/screen.hpp"

namespace kelm::tui {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string attachingText(const std::string& target, const std::string& back) {
  return fmt::format("attaching to {} — {} comes back to kelm ui", clean(target), back);
}

// The person's client that shows the pane, from list-clients lines of
// control mode, activity, pane and name: the most recently active one that
// is not in control mode; empty when none shows it.
std::string paneClient(std::string_view listing, std::string_view pane) {
  std::string best;
  long long bestAt = -1;
  for (std::size_t at = 0; at < listing.size();) {
    std::size_t nl = listing.find('\n', at);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string_view> f;
    for (std::size_t from = 0;;) {
      std::size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (f.size() != 4 || f[0] != "0" || f[2] != pane || f[3].empty() || !allDigits(f[1])) continue;
    long long activity = f[1].size() > 15 ? 0 : std::stoll(std::string(f[1]));
    if (activity > bestAt) {
      bestAt = activity;
      best = std::string(f[3]);
    }
  }
  return best;
}

}  // namespace

bool popupWorks(std::string_view v) {
  if (v.starts_with("next-")) v.remove_prefix(5);
  auto dot = v.find('.');
  std::string_view major = v.substr(0, dot);
  if (!allDigits(major)) return false;
  int minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = v.substr(dot + 1);
    std::size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n > 0) minor = std::stoi(std::string(rest.substr(0, std::min<std::size_t>(n, 6))));
  }
  int maj = major.size() > 6 ? 999999 : std::stoi(std::string(major));
  return maj > 3 || (maj == 3 && minor >= 3);
}

std::string tmuxVersion() {
  RunOptions o;
  o.argv = {"tmux", "display-message", "-p", "#{version}"};
  o.timeout = std::chrono::seconds(5);
  auto r = run(o);
  if (!r || !r->ok()) return "";
  return std::string(trim(r->out));
}

AttachPlan attachPlan(const std::string& localSlug, const std::string& machineSlug, const std::string& session,
                      int64_t window) {
  AttachPlan p;
  p.target = !machineSlug.empty() && machineSlug != localSlug ? machineSlug + "/" + session : session;
  if (window >= 0) p.extra = {"--window", std::to_string(window)};
  return p;
}

bool attaches(const View& v) {
  for (const auto& h : v.hints())
    if (h.desc.starts_with("attach")) return true;
  return false;
}

std::string App::backKey() const {
  if (inTmux) return popupOK ? "Ctrl-b d" : "Ctrl-b L";
  if (snap && snap->version.mux == "zellij") return "Ctrl-o d";
  return "Ctrl-b d";
}

Hint backHint(const App& app) {
  std::string k = app.backKey();
  if (k.starts_with("Ctrl-")) k = "C-" + k.substr(5);
  return {k, "back"};
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string popupCommand(const std::string& exe, const std::string& message, const std::vector<std::string>& args) {
  std::string cmd = "printf '%s\\n\\n' " + shellQuote("  " + message) +
                    "; sleep 1; exec env -u TMUX -u TMUX_PANE KELM_UI=1 " + shellQuote(exe);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  return cmd;
}

void App::handOverWith(bool waitKey, const std::string& message, const std::vector<std::string>& args) {
  if (scr) {
    scr->pause();
    scr->leave();
  }
  if (!message.empty()) {
    writeAll(1, "\r\n  " + message + "\r\n\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  RunOptions o = kelmCmd(exe, args);
  o.inherit_input = true;
  o.inherit_output = true;
  std::string err;
  shieldFromTerminalSignals(true);
  if (auto p = start(o); !p) {
    err = p.error().message();
  } else {
    err = wait_error_text(p->wait());
  }
  shieldFromTerminalSignals(false);
  if (waitKey || !err.empty()) {
    std::string text;
    if (!err.empty()) text += "\n(" + err + ")";
    text += "\npress any key to go back to kelm ui ";
    writeAll(1, text);
    if (scr) scr->waitKey();
  }
  if (scr) {
    if (auto e = scr->enter(); !e) flashMsg(e.error().message(), true);
    scr->resume();
  }
  askRefresh();
}

Result<> App::popup(const std::string& message, const std::vector<std::string>& args) {
  RunOptions o;
  o.argv = {"tmux", "display-popup", "-B", "-E", "-w", "100%", "-h", "100%"};
  // Without -c tmux takes the session's most recently active client, which
  // can be a control-mode client that follows the session (the agent's): the
  // pop-up would open where nobody sees it and take no keys.
  if (const char* pane = std::getenv("TMUX_PANE"); pane && *pane) {
    RunOptions l;
    l.argv = {"tmux", "list-clients", "-F", "#{client_control_mode}\t#{client_activity}\t#{pane_id}\t#{client_name}"};
    l.timeout = std::chrono::seconds(5);
    if (auto r = run(l); r && r->ok())
      if (std::string client = paneClient(r->out, pane); !client.empty()) o.argv.insert(o.argv.end(), {"-c", client});
  }
  o.argv.push_back(popupCommand(exe, message, args));
  // As long as the person stays attached in it.
  o.timeout = std::chrono::hours(24 * 365);
  if (scr) scr->pause();
  auto r = run(o);
  if (scr) scr->resume();
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(describe_failure(*r));
  return {};
}

void App::attach(const std::string& target, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"attach", target};
  args.insert(args.end(), extra.begin(), extra.end());
  bool remote = target.find('/') != std::string::npos;
  if (inTmux && popupOK) {
    if (auto e = popup(attachingText(target, remote ? "Ctrl-b d or ~." : "Ctrl-b d"), args); !e)
      flashMsg("kelm attach: " + e.error().message(), true);
    askRefresh();
    return;
  }
  std::string mux = snap ? snap->version.mux : "";
  if (inTmux && !remote && mux == "tmux") {
    handOverWith(false, "", args);
    flashMsg(fmt::format("switched to {} — {} comes back to kelm ui", target, "Ctrl-b L"), false);
    return;
  }
  std::string back = remote ? "Ctrl-b d or ~." : mux == "zellij" ? "Ctrl-o d" : "Ctrl-b d";
  handOverWith(false, attachingText(target, back), args);
}

void App::attachWindow(const std::string& machineSlug, const std::string& session, int64_t window) {
  auto p = attachPlan(snap ? snap->version.slug : "", machineSlug, session, window);
  attach(p.target, p.extra);
}

void App::attachPane(const std::string& session, const std::string& paneId) {
  Json body{{"action", "select-pane"}, {"session", session}, {"target", paneId}};
  if (auto r = c.raw("POST", "/api/action", body); !r) return flashMsg(r.error().message(), true);
  attach(session, {});
}

}  // namespace kelm::tui
