#include "kelm/tunnel/tunnel.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/proc/proc.hpp"

namespace kelm::tunnel {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Signal

struct Signal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool closed = false;
  std::vector<std::function<void()>> watchers;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::close() {
  std::vector<std::function<void()>> w;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    w.swap(s_->watchers);
  }
  s_->cv.notify_all();
  for (auto& f : w) f();
}

bool Signal::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

bool Signal::waitFor(milliseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->closed; });
}

void Signal::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed; });
}

bool Signal::waitAny(const std::vector<Signal>& any, std::optional<milliseconds> d) {
  Signal either;
  for (const auto& s : any) {
    std::unique_lock lk(s.s_->mu);
    if (s.s_->closed) return true;
    s.s_->watchers.push_back([either]() mutable { either.close(); });
  }
  if (d) return either.waitFor(*d);
  either.wait();
  return true;
}

// ---- Proc

void Proc::setURL(const std::string& u) {
  std::lock_guard lk(mu_);
  url_ = u;
}

std::string Proc::URL() const {
  std::lock_guard lk(mu_);
  return url_;
}

void Proc::release() {
  std::call_once(releaseOnce_, [&] {
    if (stopFollow) stopFollow->close();
  });
}

void Proc::released() {
  release();
  if (followed) followed->waitFor(1s);
}

void Proc::stop() {
  release();
  if (alive()) ::kill(pid, SIGTERM);
  if (!logPath.empty()) ::unlink(logPath.c_str());
}

// ---- the tunnel log

std::string tunnelLogPath(const std::string& home, int port) {
  return home + "/agents/" + std::to_string(port) + ".tunnel.log";
}

Result<int> openTunnelLog(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path().string();
  if (auto r = make_dirs(dir, 0755); !r) return fail("could not open " + path + ": " + r.error().message());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not open " + path + ": " + Error::sys(errno).message());
  return fd;
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return std::uint64_t(st.st_size);
}

void Watch::write(std::string_view bytes) {
  if (out_) out_(bytes);
  if (done) return;
  line_.append(bytes);
  std::string url = route::FindTunnelURL(line_);
  if (!url.empty()) {
    done = true;
    line_.clear();
    line_.shrink_to_fit();
    if (found_) found_(url);
    return;
  }
  if (auto nl = line_.rfind('\n'); nl != std::string::npos) line_.erase(0, nl + 1);
  if (line_.size() > 4096) line_.erase(0, line_.size() - 4096);
}

void followLog(const std::string& path, std::uint64_t offset, const std::function<void(std::string_view)>& writer,
               milliseconds period, const Signal& stop) {
  std::vector<char> buf(32 * 1024);
  while (true) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        // A file shorter than what we read was cut or replaced.
        if (std::uint64_t(st.st_size) < offset) offset = 0;
        while (true) {
          ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(offset));
          if (n <= 0) break;
          writer(std::string_view(buf.data(), std::size_t(n)));
          offset += std::uint64_t(n);
        }
      }
      ::close(fd);
    }
    if (offset > (1u << 20)) {
      int rc;
      while ((rc = ::truncate(path.c_str(), 0)) != 0 && errno == EINTR) {
      }
      if (rc == 0) offset = 0;
    }
    if (stop.waitFor(period)) return;
  }
}


Result<Started> startTunnel(const std::string& program, const std::vector<std::string>& args,
                            const std::string& logPath, std::function<void(std::string_view)> copy,
                            std::function<void(const std::string&)> found) {
  auto fd = openTunnelLog(logPath);
  if (!fd) return fail(fd.error());
  RunOptions o;
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.output_fd = *fd;
  // The child lives on without us: a handover gives it to the next agent.
  o.death_signal = 0;
  auto p = start(o);
  ::close(*fd);
  if (!p) {
    ::unlink(logPath.c_str());
    return fail(p.error());
  }
  auto child = std::make_shared<Proc>();
  child->pid = p->pid();
  child->stopFollow = Signal();
  child->followed = Signal();
  child->logPath = logPath;
  auto exit = std::make_shared<Exit>();
  auto process = std::make_shared<Process>(std::move(*p));
  std::thread([process, child, exit] {
    int status = process->wait();
    child->done.close();
    exit->error = wait_error_text(status);
    exit->fired.close();
  }).detach();
  auto watch = std::make_shared<Watch>(std::move(copy), [child, found](const std::string& url) {
    child->setURL(url);
    if (found) found(url);
  });
  std::thread([child, watch, logPath] {
    followLog(logPath, 0, [watch](std::string_view b) { watch->write(b); }, 250ms, *child->stopFollow);
    child->followed->close();
  }).detach();
  return Started{child, exit};
}

Signal watchPID(int pid, milliseconds period) {
  Signal gone;
  if (pid <= 0) {
    gone.close();
    return gone;
  }
  std::thread([pid, period, gone]() mutable {
    while (proc::Probe(pid) == proc::kAlive) std::this_thread::sleep_for(period);
    gone.close();
  }).detach();
  return gone;
}

Started adoptTunnel(int pid, const std::string& url, milliseconds period) {
  auto child = std::make_shared<Proc>();
  child->pid = pid;
  child->setURL(url);
  auto exit = std::make_shared<Exit>();
  Signal gone = watchPID(pid, period);
  std::thread([gone, child, exit] {
    gone.wait();
    child->done.close();
    exit->fired.close();
  }).detach();
  return {child, exit};
}

// ---- reachability

std::pair<Reach, std::string> lookUp(const std::string& url) {
  static const RE2 kURL("^https?://([A-Za-z0-9.-]+)(?::[0-9]+)?(?:/.*)?$");
  std::string host;
  if (!RE2::FullMatch(url, kURL, &host)) return {kCannotTell, ""};
  auto resolves = [](const std::string& h) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (res) ::freeaddrinfo(res);
    return rc;
  };
  int rc = resolves(host);
  if (rc != 0) {
    if (rc == EAI_NONAME && resolves(std::string(route::quickTunnelAPIHost())) == 0)
      return {kDead, "its name is not in DNS any more"};
    return {kCannotTell, ""};
  }
  http::Request req;
  req.method = "HEAD";
  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  req.url = base + "/";
  req.timeout = 15s;
  auto r = http::send(req);
  if (!r) return {kCannotTell, ""};
  if (r->status == 530) return {kDead, "Cloudflare answers 530: no tunnel behind it"};
  return {kAnswers, ""};
}

bool RouteDownInLog(std::string_view log) {
  for (auto line : {kNoRouteLine, kNotStartedLine, kDownLine})
    if (log.find(line) != std::string_view::npos) return true;
  return false;
}

// ---- Keeper

Keeper::Keeper() {
  logf = [](const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
  };
}

void Keeper::log(const std::string& line) {
  if (logf) logf(line);
}

void Keeper::set(std::shared_ptr<Proc> child) {
  std::lock_guard lk(mu_);
  cur_ = std::move(child);
}

std::shared_ptr<Proc> Keeper::current() {
  std::lock_guard lk(mu_);
  return cur_;
}

void Keeper::setUnreachable(const std::string& url) {
  std::lock_guard lk(mu_);
  unreachable_ = url;
}

route::TunnelStatus Keeper::status() {
  std::lock_guard lk(mu_);
  route::TunnelStatus t;
  if (cur_ && cur_->alive()) {
    t.pid = cur_->pid;
    t.url = cur_->URL();
    t.state = t.url.empty() ? "connecting" : t.url == unreachable_ ? "unreachable" : "up";
    return t;
  }
  t.state = "down";
  // The child ended a moment before the restart loop saw it.
  if (cur_ && !downSince_) downSince_ = std::chrono::system_clock::now();
  if (downSince_) t.downSince = unix_millis(*downSince_);
  return t;
}

void Keeper::cycle() {
  std::shared_ptr<Proc> c;
  {
    std::lock_guard lk(mu_);
    c = cur_;
  }
  if (c && c->alive()) c->stop();
}

std::shared_ptr<Proc> Keeper::end() {
  std::lock_guard lk(mu_);
  if (!ended_) {
    ended_ = true;
    quit.close();
  }
  return cur_;
}

void Keeper::run(std::shared_ptr<Exit> exit) {
  if (look) {
    auto self = shared_from_this();
    std::thread([self] { self->watchReach(); }).detach();
  }
  auto started = Clock::now();
  std::size_t attempt = 0;
  while (true) {
    if (exit) {
      Signal::waitAny({exit->fired, quit});
      if (quit.closed()) return;
      std::shared_ptr<Proc> child;
      {
        std::lock_guard lk(mu_);
        if (ended_) return;
        child = cur_;
        // status may have seen the end first.
        if (!downSince_) downSince_ = std::chrono::system_clock::now();
      }
      auto lived = Clock::now() - started;
      auto rounded = std::chrono::seconds(std::llround(std::chrono::duration<double>(lived).count()));
      log(fmt::format("  cloudflared (pid {}) {}{}{}, restarting", child ? child->pid : 0,
                      exit->error.empty() ? std::string("exited") : "exited: " + exit->error, kDownLine,
                      duration_text(rounded)));
      if (lived >= healthy) attempt = 0;
      if (child) child->released();
      if (lost) lost();
    } else {
      std::lock_guard lk(mu_);
      downSince_ = std::chrono::system_clock::now();
    }
    // Attempts until one starts a child.
    while (true) {
      milliseconds wait = attempt < delays.size() ? delays[attempt] : steady;
      ++attempt;
      log(fmt::format("  starting cloudflared in {} (attempt {})", duration_text(wait), attempt));
      if (quit.waitFor(wait)) {
        log("  not restarting cloudflared: the agent is stopping");
        return;
      }
      std::string program = binary ? binary() : "";
      if (program.empty()) {
        log("  could not restart cloudflared: none to run");
        continue;
      }
      std::unique_lock lk(mu_);
      if (ended_) {
        lk.unlock();
        log("  not restarting cloudflared: the agent is stopping");
        return;
      }
      auto s = start(program);
      if (!s) {
        lk.unlock();
        log("  could not restart cloudflared: " + s.error().message());
        continue;
      }
      cur_ = s->first;
      downSince_.reset();
      int pid = s->first->pid;
      lk.unlock();
      log(fmt::format("  cloudflared restarted (pid {})", pid));
      started = Clock::now();
      exit = s->second;
      break;
    }
  }
}

void Keeper::watchReach() {
  constexpr int kReplaceAtMost = 3;
  std::string last;
  int failures = 0;
  bool dead = false;
  int replaced = 0;
  bool gaveUp = false;
  while (!quit.waitFor(reachEvery)) {
    auto child = current();
    if (!child || !child->alive()) continue;
    std::string url = child->URL();
    if (url.empty() || !route::quickTunnel(url)) continue;
    if (url != last) {
      last = url;
      failures = 0;
      dead = false;
    }
    auto [reach, why] = look(url);
    if (current() != child || reach == kCannotTell) continue;
    if (reach == kAnswers) {
      setUnreachable("");
      if (dead) {
        log("  tunnel " + url + " answers again -- advertising it");
        if (found) found(url);
      }
      failures = 0;
      dead = false;
      replaced = 0;
      gaveUp = false;
      continue;
    }
    ++failures;
    if (failures < 3 || dead) continue;
    dead = true;
    setUnreachable(url);
    if (lost) lost();
    if (replaced >= kReplaceAtMost) {
      if (!gaveUp)
        log(fmt::format("  tunnel {} does not answer from outside ({}), nor did the {} before it -- not advertising "
                        "it and not starting another; kelm restart to try again",
                        url, why, replaced));
      gaveUp = true;
      continue;
    }
    ++replaced;
    log(fmt::format("  tunnel {} does not answer from outside ({}) -- starting a new one ({} of {})", url, why,
                    replaced, kReplaceAtMost));
    child->stop();
    if (Signal::waitAny({child->done, quit}, stopGrace)) {
      if (quit.closed()) return;
      continue;
    }
    log(fmt::format("  cloudflared (pid {}) did not stop -- killing it", child->pid));
    ::kill(child->pid, SIGKILL);
  }
}

}  // namespace kelm::tunnel
