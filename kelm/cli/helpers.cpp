#include "kelm/cli/helpers.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/health/health.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/route/route.hpp"
#include "kelm/wordmark/wordmark.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

http::Request loopback(const state::Agent& a, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(a.port) + path;
  req.headers = {{"x-varlith-token", a.token}};
  req.timeout = 5s;
  return req;
}

bool flag(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The agent prints this when its route fails; older agents wrote the comma form.
constexpr std::string_view kLostMarks[] = {"no tunnel -- serving locally only", "no tunnel, serving locally only"};

}  // namespace

std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t num(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

bool api(const state::Agent& a, const std::string& method, const std::string& path, Json* out) {
  auto r = http::send(loopback(a, method, path));
  if (!r) return false;
  if (out) {
    auto j = parse_json(r->body);
    if (!j) return false;
    *out = std::move(*j);
  }
  return r->status >= 200 && r->status <= 299;
}

ApiAnswer apiJSON(const state::Agent& a, const std::string& method, const std::string& path, const Json* body,
                  Json* out) {
  http::Request req = loopback(a, method, path);
  req.headers.emplace_back("content-type", "application/json");
  if (body) req.body = body->dump() + "\n";
  auto r = http::send(req);
  if (!r || r->status == 404) return {};
  if (out)
    if (auto j = parse_json(r->body)) *out = std::move(*j);
  return {r->status >= 200 && r->status <= 299, true};
}

std::string accountLink(const std::string&) {
  // Sign-in is not part of this build yet, so no machine is on an account.
  return "";
}

std::string liveTunnel(state::Agent& a) {
  Json answer;
  api(a, "GET", "/api/tunnel", &answer);
  route::TunnelStatus t = route::TunnelStatus::from_json(answer);
  if (answer.is_object() && !t.state.empty()) {
    if (t.state == "off") return "";
    if (t.state == "unreachable")
      return "tunnel unreachable -- " + t.url + " does not answer from outside; kelm restart for a new one";
    if (t.state == "up") {
      if (t.url != a.url || t.pid != a.tunnelPid) {
        a.url = t.url;
        a.tunnelPid = t.pid;
        if (a.link.empty()) a.link = accountLink(a.url);
        (void)state::Write(a);
      }
      return "";
    }
    return "tunnel down -- reconnecting";
  }
  lateTunnel(a);
  if (a.url.empty()) return "";
  if ((a.tunnelPid > 0 && proc::Probe(a.tunnelPid) == proc::kGone) || lostInLog(logFile(), a.url))
    return "tunnel down -- this agent does not reconnect; kelm exit, then kelm, for a new one";
  return "";
}

void lateTunnel(state::Agent& a) {
  if (!a.url.empty()) return;
  std::string log = read_file(logFile()).value_or("");
  std::string url = route::FindTunnelURL(log);
  if (url.empty()) return;
  state::Agent updated = a;
  updated.url = url;
  updated.link = accountLink(url);
  if (state::Write(updated)) a = updated;
}

bool lostInLog(const std::string& logPath, const std::string& url) {
  auto log = read_file(logPath);
  if (!log) return false;
  std::size_t last = std::string::npos;
  for (auto mark : kLostMarks) {
    auto at = log->rfind(mark);
    if (at != std::string::npos && (last == std::string::npos || at > last)) last = at;
  }
  if (last == std::string::npos) return false;
  return log->find(url, last) == std::string::npos;
}

std::string tunnelHeader(const state::Agent& a, const std::string& note) {
  if (!note.empty()) return "\n  " + std::string(kYellow) + note + std::string(kReset) + "\n";
  if (!a.url.empty()) return "\n  " + std::string(kDim) + "tunnel" + std::string(kReset) + " " + a.url + "\n";
  return "";
}

std::string unwell(const state::Agent& a) {
  Json snapshot = Json::object();
  if (!api(a, "GET", "/api/health", &snapshot) || !snapshot.is_object()) snapshot = Json::object();
  return unwellLine(snapshot);
}

std::string unwellLine(const Json& s) {
  if (!s.is_object() || num(s, "at") == 0) return "";
  std::string red(kRed), yellow(kYellow), reset(kReset);
  std::string note = str(s, "note");
  std::string memLevel;
  if (auto m = s.find("memory"); m != s.end() && m->is_object()) memLevel = str(*m, "level");
  std::optional<health::Ptys> ptys;
  if (auto p = s.find("ptys"); p != s.end() && p->is_object()) {
    health::Ptys v;
    v.max = num(*p, "max");
    v.used = num(*p, "used");
    v.approx = flag(*p, "approx");
    v.full = flag(*p, "full");
    v.level = str(*p, "level");
    ptys = v;
  }
  std::string ptyLevel = ptys ? ptys->level : "";
  std::string nearlyOut = red + "this machine is nearly out of memory (" + note +
                          ") — sessions can be killed without warning" + reset;
  std::string low = yellow + "this machine is low on memory (" + note + ")" + reset;
  if (str(s, "mux") == "gone")
    return red + "the multiplexer stopped answering — the sessions are gone, and a new one starts on the next `kelm`" +
           reset;
  if (memLevel == "critical") return nearlyOut;
  if (ptyLevel == "critical")
    return red + "this machine is out of terminals (" + ptys->Say() +
           ") — new windows and connections fail until some close" + reset;
  if (memLevel == "warn") return low;
  if (ptyLevel == "warn") return yellow + "this machine is running low on terminals (" + ptys->Say() + ")" + reset;
  std::string level = str(s, "level");
  if (level == "critical") return nearlyOut;
  if (level == "warn") return low;
  return "";
}

std::string signedOutNotice() {
  auto at = account::SignedOutAt();
  if (!at) return "";
  account::ClearSignedOut();
  std::time_t t = std::chrono::system_clock::to_time_t(*at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char when[32];
  std::snprintf(when, sizeof when, "%d %s %02d:%02d", tm.tm_mday, months[tm.tm_mon], tm.tm_hour, tm.tm_min);
  std::string y(kYellow), r(kReset), d(kDim), c(kCyan);
  return "\n  " + y + "this machine was taken off the account" + r + " " + d + "(" + when + ")" + r +
         "\n  The share stopped and kelm signed out. Your sessions are still here.\n  " + c + "kelm login" + r +
         " to put it back on the account.\n\n";
}

std::string hereSlug() {
  auto a = state::Running();
  if (!a) return "";
  Json v;
  if (api(*a, "GET", "/api/version", &v) && v.is_object() && !str(v, "hostname").empty()) return str(v, "slug");
  return account::SlugOf(a->link);
}

std::string localTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string localText(int64_t ms, const char* layout) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::string agoAt(int64_t ms, int64_t nowMs) {
  int64_t s = (nowMs - ms + 500) / 1000;
  if (s <= 0) s = 0;
  if (s < 60) return std::to_string(s) + "s ago";
  if (s < 3600) return std::to_string((s + 30) / 60) + "m ago";
  if (s >= 86400) return std::to_string((s + 43200) / 86400) + "d ago";
  return std::to_string((s + 1800) / 3600) + "h ago";
}

std::string ago(int64_t ms) { return agoAt(ms, unix_millis()); }

bool gone(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pid <= 0 || proc::Probe(pid) != proc::kAlive) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

void stopPID(int pid, const IsProcess& is) {
  if (pid <= 0 || proc::Probe(pid) != proc::kAlive || !is(pid)) return;
  (void)proc::Terminate(pid);
  if (gone(pid, 2s)) return;
  if (!is(pid)) return;
  (void)proc::Kill(pid);
  gone(pid, 1s);
}

std::optional<std::vector<std::string>> logo() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 60) return std::nullopt;
  return wordmark::Lines();
}

}  // namespace kelm::cli
