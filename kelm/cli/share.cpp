#include "kelm/cli/share.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/agent/records.hpp"
#include "kelm/agent/run.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/hooks.hpp"
#include "kelm/cli/restore.hpp"
#include "kelm/cli/join.hpp"
#include "kelm/cli/kept.hpp"
#include "kelm/cli/lines.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/cli/route.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/route/route.hpp"
#include "kelm/state/state.hpp"
#include "kelm/tunnel/tunnel.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTelemetryDocs = "https://varlith.dev/docs/run/telemetry";

std::string path(const char* name) { return home::Dir() + "/" + name; }

std::string userHome() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::string(h) : std::string();
}

std::string startFolder(const std::string& given) {
  if (!given.empty()) return given;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && std::filesystem::is_directory(cwd, ec)) return cwd.string();
  return userHome();
}

bool isAgentPID(int pid) { return state::IsAgent(pid); }

// The join screen again for a share that runs.
void showRunning(state::Agent a) {
  std::string note = liveTunnel(a);
  std::fputs(renderJoin(a, note, logo()).c_str(), stdout);
  std::fputs(partialHooksNotice().c_str(), stdout);
  std::fputs(restoreNotice().c_str(), stdout);
  std::string warning = unwell(a);
  if (!warning.empty()) std::printf("\n  %s\n", std::string(trim(warning)).c_str());
}

}  // namespace

std::optional<std::string> flagValue(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

bool hasFlag(const Args& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

std::vector<std::string> launchSpec::args() const {
  std::vector<std::string> a{"__agent", "--session", session, "--port", std::to_string(port)};
  if (adoptTunnel > 0) {
    a.insert(a.end(), {"--adopt-tunnel", std::to_string(adoptTunnel)});
    if (!tunnelURL.empty()) a.insert(a.end(), {"--tunnel-url", tunnelURL});
    if (tunnelJob != 0) a.insert(a.end(), {"--tunnel-job", std::to_string(tunnelJob)});
  } else if (tunnel) {
    a.push_back("--tunnel");
  }
  if (takeover) a.push_back("--takeover");
  if (!mux.empty()) a.insert(a.end(), {"--mux", mux});
  if (!command.empty()) a.insert(a.end(), {"--command", command});
  return a;
}

std::map<std::string, std::optional<std::string>> launchSpec::env() const {
  std::map<std::string, std::optional<std::string>> e;
  e["VARLITH_TOKEN"] = token;
  e["VARLITH_START_DIR"] = startFolder(startDir);
  const char* dist = std::getenv("VARLITH_DIST");
  if (!dist) e["VARLITH_DIST"] = distDir();
  if (noTelemetry) e["VARLITH_TELEMETRY"] = "off";
  return e;
}

Result<Launched> launch(const launchSpec& spec) {
  std::string log = logFile();
  if (auto r = make_dirs(home::Dir(), 0755); !r) return fail(r.error());
  // Owner-only: the log tells what runs in the sessions.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (spec.appendLog ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return fail(Error::sys(errno, "open " + log));
  ::fchmod(fd, 0600);
  std::string program = spec.program;
  if (program.empty()) {
    auto self = selfPath();
    if (!self) {
      ::close(fd);
      return fail(self.error());
    }
    program = *self;
  }
  RunOptions o;
  o.argv = {program};
  auto a = spec.args();
  o.argv.insert(o.argv.end(), a.begin(), a.end());
  o.env = spec.env();
  o.dir = userHome();
  o.output_fd = fd;
  o.new_session = true;
  auto p = kelm::start(o);
  ::close(fd);
  if (!p) return fail("could not start the agent: " + p.error().message());
  Launched l;
  l.pid = p->pid();
  l.exited = std::make_shared<std::atomic<bool>>(false);
  auto child = std::make_shared<Process>(std::move(*p));
  // Reaps the agent should it end while we wait; once we return, the agent
  // lives on in its own session and this waiter ends with our process.
  std::thread([child, exited = l.exited] {
    child->wait();
    exited->store(true);
  }).detach();
  return l;
}

bool waitForAgent(int port, const std::atomic<bool>& exited,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited.load()) return false;
    // Until the agent listens each try is refused at once: short steps
    // put the join screen up within a few milliseconds of it.
    if (state::Healthy(port, 2s)) return true;
    if (exited.load()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int waitForAgentOn(int pid, const std::atomic<bool>& exited, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited.load()) return 0;
    // The agent writes its record once it listens.
    if (auto r = agent::RecordOf(pid); r && state::Healthy(r->port, 2s)) return r->port;
    if (exited.load()) return 0;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

std::string waitForURL(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool fetching = false;
  while (true) {
    std::string log = read_file(logFile()).value_or("");
    std::string url = route::FindTunnelURL(log);
    if (!url.empty()) return url;
    // The keeper tries again later, too late for this start: `kelm url`
    // finds an address that comes after all.
    if (tunnel::RouteDownInLog(log)) return "";
    if (!fetching && log.find("fetching cloudflared") != std::string::npos) {
      fetching = true;
      deadline = std::chrono::steady_clock::now() + 240s;
      std::printf("\x1b[2K%s  fetching cloudflared (once)…%s\r", D.c_str(), R.c_str());
      std::fflush(stdout);
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(250ms);
  }
}

std::string tail(const std::string& file, int n) {
  std::string text = read_file(file).value_or("");
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t from = lines.size() > std::size_t(n) ? lines.size() - std::size_t(n) : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return std::string(trim(out));
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 7681;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 7681;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string newToken() { return random_hex(16); }

void markStarting() {
  if (!make_dirs(home::Dir(), 0755)) return;
  (void)write_file_atomic(path("starting"), std::to_string(::getpid()), 0644);
}
void clearStarting() { ::unlink(path("starting").c_str()); }
bool startUnderWay() {
  auto text = read_file(path("starting"));
  if (!text) return false;
  std::string t(trim(*text));
  char* end = nullptr;
  long pid = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || pid <= 0) return false;
  return proc::Probe(int(pid)) == proc::kAlive;
}
void markStopped() {
  if (!make_dirs(home::Dir(), 0755)) return;
  (void)write_file_atomic(path("stopped"), localTimeText() + "\n", 0644);
}
void clearStopped() { ::unlink(path("stopped").c_str()); }
bool wasStopped() { return ::access(path("stopped").c_str(), F_OK) == 0; }

std::string askName(LineReader& in, std::FILE* out, const std::string& proposed) {
  std::fprintf(out, "\n  %snothing running here yet — name the session, or Enter for %s%s%s\n", D.c_str(), C.c_str(),
               proposed.c_str(), R.c_str());
  std::string name = proposed;
  while (true) {
    std::fprintf(out, "  %s▸%s ", C.c_str(), R.c_str());
    std::fflush(out);
    auto l = in.line();
    std::string answer(trim(l.value_or("")));
    if (answer.empty()) break;
    if (mux::ValidName(answer)) {
      name = answer;
      break;
    }
    std::fprintf(out, "  %sletters, digits, - and _ only%s\n", Y.c_str(), R.c_str());
    if (!l || in.ended()) break;
  }
  std::fprintf(out, "\n");
  return name;
}

std::string nameSession(const Args& args, const std::string& proposed, bool sessionGiven) {
  if (sessionGiven || !isTTY(stdin) || !isTTY(stdout)) return proposed;
  std::string choice = flagValue(args, "--mux").value_or("auto");
  if (choice == "none") return proposed;
  auto m = mux::Resolve(mux::Ctx(), choice, flagValue(args, "--command").value_or(""));
  if (!m) return proposed;
  if ((*m)->ID() != "none" && !(*m)->HasSession(mux::Ctx(), proposed)) {
    LineReader in(STDIN_FILENO);
    return askName(in, stdout, proposed);
  }
  return proposed;
}

std::string noticeFile() { return path("telemetry-notice"); }

void sayTelemetryOnce(bool noTelemetry) {
  if (::access(noticeFile().c_str(), F_OK) == 0) return;
  std::string text =
      noTelemetry || agent::TelemetryOff()
          ? "Reporting is off, so kelm is not watching this machine either:\nno memory warning, and no notice on "
            "your phone when the multiplexer stops."
          : "kelm sends anonymous usage from the browser terminal, never what is in it,\nand watches this machine's "
            "memory and multiplexer so a phone can warn you.\nOff: --no-telemetry, or VARLITH_TELEMETRY=off · " +
                std::string(kTelemetryDocs);
  std::fprintf(stderr, "%s%s%s\n\n", D.c_str(), text.c_str(), R.c_str());
  if (!make_dirs(home::Dir(), 0755)) return;
  (void)write_file_atomic(noticeFile(), "shown\n", 0644);
}

int start(const Args& args) {
  std::fputs(signedOutNotice().c_str(), stdout);
  if (auto a = state::Running()) {
    showRunning(*a);
    return 0;
  }
  if (!std::filesystem::exists(distDir() + "/terminal.html")) {
    std::fprintf(stderr, "dist/ missing — run scripts/sync-web.sh first.\n");
    return 1;
  }
  offerHooks();
  auto sessionFlag = flagValue(args, "--session");
  std::string session = sessionFlag.value_or("default");
  auto muxFlag = flagValue(args, "--mux");
  auto commandFlag = flagValue(args, "--command");
  if (muxFlag && *muxFlag != "none")
    if (auto m = mux::Resolve(mux::Ctx(), *muxFlag, commandFlag.value_or("")); !m) {
      std::fprintf(stderr, "  %s\n", m.error().message().c_str());
      return 1;
    }
  session = nameSession(args, session, sessionFlag.has_value());
  bool noTunnel = hasFlag(args, "--no-tunnel");
  bool noTelemetry = hasFlag(args, "--no-telemetry");
  if (!noTunnel) offerRoute();

  // From here to the record, one start at a time: a second kelm waits and
  // then finds the share this one started.
  auto lock = state::LockStart(6min);
  if (!lock) {
    std::fprintf(stderr, "  %s\n", lock.error().message().c_str());
    return 1;
  }
  if (auto a = state::Running()) {
    showRunning(*a);
    return 0;
  }
  // A record whose agent lives but does not answer is still that share:
  // starting another beside it would make two.
  if (auto rec = state::Read(); rec && rec->pid > 0 && proc::Probe(rec->pid) == proc::kAlive && isAgentPID(rec->pid)) {
    std::fprintf(stderr, "  the running share (pid %d) does not answer; %skelm exit%s stops it\n", rec->pid,
                 D.c_str(), R.c_str());
    return 1;
  }

  clearStopped();
  markStarting();
  if (auto p = preflight(15s); !p) fallBack(p.error(), args);
  std::string token = newToken();
  sayTelemetryOnce(noTelemetry);

  launchSpec spec;
  spec.session = session;
  spec.mux = muxFlag.value_or("");
  spec.command = commandFlag.value_or("");
  // The agent binds a port the system chooses and names it in its record:
  // one chosen here would be free for anyone until the agent binds it.
  spec.port = 0;
  spec.token = token;
  spec.tunnel = !noTunnel;
  spec.noTelemetry = noTelemetry;
  auto child = launch(spec);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%s  starting…%s\r", D.c_str(), R.c_str());
  std::fflush(stdout);
  std::string url = noTunnel ? "" : waitForURL(25s);
  int port = waitForAgentOn(child->pid, *child->exited, 20s);
  bool up = port > 0;
  std::printf("\x1b[2K");
  std::fflush(stdout);
  if (!up) {
    std::string lines = tail(logFile(), 15);
    std::fprintf(stderr, "agent did not come up. %s ends with:\n\n", logFile().c_str());
    if (!lines.empty()) {
      std::fprintf(stderr, "%s%s%s\n\n", D.c_str(), lines.c_str(), R.c_str());
    } else {
      std::fprintf(stderr, "%s  (nothing)%s\n\n", D.c_str(), R.c_str());
      std::fprintf(stderr, "%s  Nothing was written, so it stopped before it could speak.\n", D.c_str());
      std::fprintf(stderr, "  To watch it try:  VARLITH_TRACE=1 kelm __agent --session %s%s\n\n", session.c_str(),
                   R.c_str());
    }
    stopPID(child->pid, isAgentPID);
    return 1;
  }
  if (!noTunnel && url.empty()) {
    std::fprintf(stderr, "%s  tunnel did not come up — sharing locally only%s\n", Y.c_str(), R.c_str());
    std::fprintf(stderr, "%s  If it arrives late, `kelm url` will find it.%s\n", D.c_str(), R.c_str());
  }

  state::Agent rec;
  rec.pid = child->pid;
  rec.port = port;
  rec.token = token;
  rec.url = url;
  if (!url.empty()) rec.link = accountLink(url);
  rec.session = session;
  rec.startedAt = unix_millis();
  if (const char* rt = std::getenv("VARLITH_RUNTIME_ID")) rec.runtime = rt;
  rec.version = version();
  if (auto w = state::Write(rec); !w) {
    // Without its record nothing can reach or stop this share: no join link.
    std::fprintf(stderr, "  could not write %s: %s\n", state::Path().c_str(), w.error().message().c_str());
    stopPID(child->pid, isAgentPID);
    return 1;
  }
  keepSelf();
  std::fputs(renderJoin(rec, "", logo()).c_str(), stdout);
  std::fputs(partialHooksNotice().c_str(), stdout);
  std::fputs(restoreNotice().c_str(), stdout);
  clearStarting();
  return 0;
}

}  // namespace kelm::cli
