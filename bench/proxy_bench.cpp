// What the terminal proxy costs beside a direct connection to our ttyd: the
// round trip of one keystroke's echo (p50, p99) and the output throughput of
// a large cat. ttyd runs /bin/sh on loopback; the proxy runs in this process
// on the agent's HTTP server, as in the agent.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelm/agent/terminalwire.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/mux/none.hpp"
#include "ttyd/wsclient.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::ttyd::WsClient;

const std::string kHello = R"({"AuthToken":"","columns":200,"rows":50})";
constexpr std::size_t kCatBytes = 32 << 20;

struct Rig {
  kelm::Process ttyd;
  int ttydPort = 0;
  std::shared_ptr<kelm::terminal::Terminals> terminals;
  std::unique_ptr<kelm::httpd::Server> server;
  std::string bigFile;

  Rig() {
    bigFile = (std::filesystem::temp_directory_path() / ("kelm-proxy-bench-" + std::to_string(::getpid()))).string();
    {
      std::ofstream f(bigFile, std::ios::binary);
      std::string line(79, 'x');
      line += '\n';
      for (std::size_t n = 0; n < kCatBytes; n += line.size()) f << line;
    }
    kelm::RunOptions o;
    o.argv = {TTYD_BIN, "-i", "lo", "-p", "0", "-W", "-a", "/bin/sh"};
    o.env["VARLITH_TTYD_CREDENTIAL"] = std::nullopt;
    o.env["PS1"] = "$ ";
    auto p = kelm::start(o);
    if (!p) {
      std::fprintf(stderr, "cannot start ttyd: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    ttyd = std::move(*p);
    std::string seen;
    const std::string marker = "Listening on port: ";
    for (int i = 0; i < 100 && !ttydPort; ++i) {
      if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        ttydPort = std::stoi(seen.substr(at + marker.size()));
        break;
      }
      pollfd pf{ttyd.output_fd(), POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(ttyd.output_fd(), buf, sizeof buf);
      if (n > 0) seen.append(buf, std::size_t(n));
    }
    if (!ttydPort) {
      std::fprintf(stderr, "ttyd did not listen: %s\n", seen.c_str());
      std::exit(1);
    }
    kelm::agent::ProxyOptions po;
    po.TtydPort = ttydPort;
    po.DefaultSession = "bench";
    po.Mux = std::make_shared<kelm::mux::None>("/bin/sh");
    terminals = std::make_shared<kelm::terminal::Terminals>(kelm::agent::TerminalsFrom(po));
    server = std::make_unique<kelm::httpd::Server>(
        [t = terminals](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) { t->ServeHTTP(w, r); });
    if (!server->listen("127.0.0.1", 0)) std::exit(1);
    server->start();
  }
  ~Rig() {
    server->shutdown(1s);
    ttyd.kill(SIGTERM);
    ttyd.wait();
    std::filesystem::remove(bigFile);
  }

  std::unique_ptr<WsClient> open(bool proxied) {
    kelm::ttyd::WsDialOptions d;
    d.subprotocols = {"tty"};
    if (proxied) {
      d.url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws";
    } else {
      d.url = "ws://127.0.0.1:" + std::to_string(ttydPort) + "/ws?";
      d.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(ttydPort)}};
    }
    auto c = WsClient::dial(d);
    if (!c || !(*c)->send(kHello, false)) return nullptr;
    // The prompt: the shell is ready.
    std::string out;
    if (!readUntil(**c, "$ ", out)) return nullptr;
    return std::move(*c);
  }

  // Output until it holds want; the total output bytes seen go to bytes.
  static bool readUntil(WsClient& c, const std::string& want, std::string& out, std::size_t* bytes = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.read(5s);
      if (!m) return false;
      if (m->data.empty() || m->data[0] != '0') continue;
      if (bytes) *bytes += m->data.size() - 1;
      out.append(m->data, 1);
      if (out.find(want) != std::string::npos) return true;
      // Only the tail can still complete a match.
      if (out.size() > 65536) out.erase(0, out.size() - want.size());
    }
    return false;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// One keystroke and its echo, typed and taken back so the line stays short.
void BM_KeystrokeEcho(benchmark::State& state) {
  bool proxied = state.range(0) == 1;
  auto c = rig().open(proxied);
  if (!c) {
    state.SkipWithError("cannot open a terminal");
    return;
  }
  std::vector<double> us;
  bool type = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!c->send(type ? "0a" : "0\x7f", false)) {
      state.SkipWithError("send failed");
      break;
    }
    auto m = c->read(5s);
    auto t1 = std::chrono::steady_clock::now();
    if (!m) {
      state.SkipWithError("no echo");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    type = !type;
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetLabel(proxied ? "proxy" : "direct");
}
BENCHMARK(BM_KeystrokeEcho)->Arg(0)->Arg(1)->Iterations(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A 32 MiB cat through the terminal, to the end of its output.
void BM_CatThroughput(benchmark::State& state) {
  bool proxied = state.range(0) == 1;
  auto c = rig().open(proxied);
  if (!c) {
    state.SkipWithError("cannot open a terminal");
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    std::string out;
    std::size_t bytes = 0;
    // The quotes keep the typed line's echo from holding the marker.
    if (!c->send("0cat " + rig().bigFile + "; echo __DO''NE__\r", false) || !Rig::readUntil(*c, "__DONE__", out, &bytes)) {
      state.SkipWithError("cat did not finish");
      break;
    }
    total += bytes;
  }
  state.SetBytesProcessed(int64_t(total));
  state.SetLabel(proxied ? "proxy" : "direct");
}
BENCHMARK(BM_CatThroughput)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
