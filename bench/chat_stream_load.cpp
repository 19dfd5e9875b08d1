// The chat service under load, in real processes on loopback:
// - the delay from a transcript append to the "append" event, with 1 and
//   with 100 WebSocket listeners on one pane (p50, p99);
// - the process's CPU while 50 followed panes sit idle (IDLE_SECONDS);
// - the wall time of a confirmed send into a kelm-fakeagent pane on a
//   private tmux server (SENDS of them).
//
//   kelm_chat_stream_load   (ROUNDS=50 IDLE_SECONDS=60 SENDS=20)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/chat/input.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/restore/tmux.hpp"
#include "ttyd/wsclient.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// An unset or empty variable gives def. Anything else goes through atoi, so text that does not
// start with a number counts as 0.
int env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Adds user and system time over all threads of this process. The WebSocket clients live in the
// same process as the service, so their share is in the figure too.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One JSON record closed by a newline, as a .jsonl transcript needs. The uuid changes with i, so
// no two lines of one run carry the same id.
std::string line(int i) {
  return kelm::Json{{"type", "assistant"}, {"uuid", "b" + std::to_string(i)}, {"timestamp", "2026-01-01T00:00:01Z"},
                    {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "answer"}}}}}}}
             .dump() +
         "\n";
}

// Takes the element at index p * size of the sorted values, held to the last one. With 50 values,
// 0.5 reads index 25, 0.99 reads 49 (49.5 cut down), and 1.0 would be 50 and is held to 49, the
// maximum. The vector comes by value, so the caller's order is kept, and an empty one gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Puts a service behind a real HTTP server for the length of a scope. The handler keeps its own
// shared pointer to the service, so the service cannot go away while the server may still call it.
// Requests that the service declines are answered with 404.
struct Served {
  std::unique_ptr<kelm::httpd::Server> server;
  explicit Served(std::shared_ptr<kelm::chat::Service> s) {
    server = std::make_unique<kelm::httpd::Server>([s](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
      if (!s->ServeHTTP(w, r)) kelm::httpd::text(w, 404, "no");
    });
    (void)server->listen("127.0.0.1", 0);
    server->start();
  }
  ~Served() { server->shutdown(1s); }
  // Port 0 lets the kernel pick a free port, so the address can only be built by asking the server
  // after it has begun to listen.
  std::string ws(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + target;
  }
};

// Builds a service that finds transcripts by pane name alone, with no tmux behind it. The first
// character of the pane is dropped: pane "%1" reads dir/1.jsonl and "%101" reads dir/101.jsonl.
std::shared_ptr<kelm::chat::Service> readingService(const std::string& dir) {
  kelm::chat::Options o;
  o.Source = [dir](const std::string& pane) -> std::optional<kelm::chat::PaneSource> {
    kelm::chat::PaneSource p;
    p.Source.Agent = "claude";
    p.Source.Path = dir + "/" + pane.substr(1) + ".jsonl";
    return p;
  };
  return kelm::chat::Service::New(std::move(o));
}

void appendDelay(const std::string& dir, int listeners, int rounds) {
  std::string path = dir + "/1.jsonl";
  // Truncating gives each call a fresh transcript, as main runs this twice on the same path. The
  // temporary stream is closed at the end of the statement, so the line is in the file before
  // anyone connects.
  std::ofstream(path, std::ios::trunc) << line(0);
  auto svc = readingService(dir);
  Served srv(svc);
  // Declared after srv and so destroyed before it: the connections are dropped before the server
  // shuts down.
  std::vector<std::unique_ptr<kelm::ttyd::WsClient>> clients;
  for (int i = 0; i < listeners; ++i) {
    // "%25" is the URL escape of "%", so this asks for pane "%1". A failed dial returns before any
    // reader thread exists, which leaves nothing to join.
    auto c = kelm::ttyd::WsClient::dial({srv.ws("/api/chat/stream?pane=%251&tail=1"), {}, {}, 10000ms});
    if (!c) {
      std::printf("dial: %s\n", c.error().message().c_str());
      return;
    }
    (void)(*c)->read(10000ms);  // the snapshot
    clients.push_back(std::move(*c));
  }
  std::mutex mu;
  std::vector<double> delays;
  // Time of the latest append, written by this thread and read by all the readers, hence atomic.
  // It holds one value only, so a delay is right when the event arrives before the next append
  // begins.
  std::atomic<int64_t> sentAt{0};
  std::vector<std::thread> readers;
  for (auto& c : clients)
    readers.emplace_back([&, c = c.get()] {
      for (int got = 0; got < rounds;) {
        // A read that fails or times out ends this reader early. The number of events printed at
        // the end then falls below listeners * rounds.
        auto m = c->read(10000ms);
        if (!m) return;
        if (m->data.find("\"event\":\"append\"") == std::string::npos) continue;
        // Both times come from the steady clock of one process and are counted in nanoseconds, so
        // dividing by 1e6 gives milliseconds. The time is taken before the lock, which keeps
        // waiting for other readers out of the delay.
        double ms = double((Steady::now().time_since_epoch().count() - sentAt.load())) / 1e6;
        std::lock_guard l(mu);
        delays.push_back(ms);
        ++got;
      }
    });
  for (int i = 1; i <= rounds; ++i) {
    // The pause keeps the appends apart, so that each can reach the readers as an event of its
    // own; the readers count events, not lines.
    std::this_thread::sleep_for(300ms);
    // Stored before the write, so the delay includes opening, writing and closing the file.
    sentAt = Steady::now().time_since_epoch().count();
    std::ofstream(path, std::ios::app) << line(i);
  }
  // After the joins no other thread touches delays, so it is read below without the mutex.
  for (auto& t : readers) t.join();
  std::printf("append → event, %3d listener%s: p50 %6.1f ms  p99 %6.1f ms  (%zu events)\n", listeners,
              listeners == 1 ? " " : "s", pct(delays, 0.5), pct(delays, 0.99), delays.size());
}

// Measures what the service costs when nothing is written: each client follows a pane of its own
// and no file changes during the wait. Panes are numbered from 101, so with 50 of them the files
// are 101.jsonl to 150.jsonl. A client that fails to dial is left out, which the printed hub count
// helps to show.
void idleCPU(const std::string& dir, int panes, int seconds) {
  auto svc = readingService(dir);
  Served srv(svc);
  std::vector<std::unique_ptr<kelm::ttyd::WsClient>> clients;
  for (int i = 1; i <= panes; ++i) {
    std::ofstream(dir + "/" + std::to_string(100 + i) + ".jsonl", std::ios::trunc) << line(0);
    auto c = kelm::ttyd::WsClient::dial({srv.ws("/api/chat/stream?pane=%25" + std::to_string(100 + i)), {}, {}, 10000ms});
    if (c) clients.push_back(std::move(*c));
  }
  // Lets the work of connecting and sending the snapshots settle before the first CPU reading.
  std::this_thread::sleep_for(1s);
  double c0 = cpuSeconds();
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpuSeconds() - c0;
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  // The share is CPU time over wall time: 0.6 s used in 60 s is 1% of one core.
  std::printf("idle, %d followed panes (%zu hubs): %.2f s CPU in %.0f s = %.2f%% of one core\n", panes,
              svc->hubCount(), used, wall, 100 * used / wall);
}

void sendWall(const std::string& dir, int sends) {
  // The process id in the socket name, with TMUX_TMPDIR set to the bench folder, keeps this server
  // apart from the user's own and from other runs.
  std::string sock = "kelmbench-" + std::to_string(::getpid());
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  std::string transcript = dir + "/send.jsonl";
  std::ofstream(transcript, std::ios::trunc).flush();
  auto runner = std::make_shared<kelm::restore::Exec>("tmux", std::vector<std::string>{"-L", sock});
  // -P with -F "#{pane_id}" makes tmux print the id of the new pane, which is trimmed below and
  // used as the target.
  auto made = runner->Run(kelm::mux::Ctx(), {"new-session", "-d", "-x", "80", "-y", "24", "-s", "b", "-P", "-F",
                                             "#{pane_id}",
                                             std::string(KELM_FAKEAGENT_BIN) + " --box claude --transcript " + transcript});
  if (!made) {
    std::printf("tmux: %s\n", made.error().message().c_str());
    return;
  }
  std::string pane(kelm::trim(*made));
  // Waits up to 200 * 50 ms = 10 s, plus the time of the captures, for the agent's input box to be
  // drawn, so that its startup is not counted in the first send.
  for (int i = 0; i < 200; ++i) {
    auto s = runner->Run(kelm::mux::Ctx(), {"capture-pane", "-p", "-e", "-t", pane});
    if (s && kelm::chat::ReadInput(*s, "claude").found) break;
    std::this_thread::sleep_for(50ms);
  }
  kelm::chat::Options o;
  o.Source = [transcript](const std::string&) -> std::optional<kelm::chat::PaneSource> {
    kelm::chat::PaneSource p;
    p.Source.Agent = "claude";
    p.Source.Path = transcript;
    return p;
  };
  // The same runner, so that the service talks to the private tmux server where the pane lives.
  o.Tmux = runner;
  auto svc = kelm::chat::Service::New(std::move(o));
  std::vector<double> walls;
  int confirmed = 0;
  for (int i = 0; i < sends; ++i) {
    auto t0 = Steady::now();
    auto answer = svc->Deliver(kelm::mux::Ctx(), pane, "benchmark message " + std::to_string(i));
    // Every send is timed, confirmed or not; only an answer with a messageId counts as confirmed.
    walls.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (answer && answer->contains("messageId")) ++confirmed;
  }
  (void)runner->Run(kelm::mux::Ctx(), {"kill-server"});
  std::printf("confirmed send into a fake claude pane: p50 %.0f ms  max %.0f ms  (%d of %d confirmed)\n",
              pct(walls, 0.5), pct(walls, 1.0), confirmed, sends);
}

}  // namespace

// The scenarios run one after another, and each drops its service and server on return. This
// matters for idleCPU, whose reading covers the whole process.
int main() {
  std::string dir = (fs::temp_directory_path() / ("kelm-chat-load-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  int rounds = env("ROUNDS", 50);
  appendDelay(dir, 1, rounds);
  appendDelay(dir, 100, rounds);
  idleCPU(dir, 50, env("IDLE_SECONDS", 60));
  sendWall(dir, env("SENDS", 20));
  fs::remove_all(dir);
}
