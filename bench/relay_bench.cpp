// Bulk throughput through the relay beside direct loopback TCP: a visitor
// sends 32 MiB to a sink and waits for the sink to hang up. Through the
// relay the bytes go visitor -> our relay -> one multiplexed stream over the
// relay's WebSocket -> the relay child -> the sink, as they do for a visitor
// of a share. Prints the ratio at the end.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kelm/relay/relay.hpp"
#include "kelm/relay/testrelay.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBytes = 32 << 20;

// Reads each connection to its end, then hangs up.
struct Sink {
  int fd = -1, port = 0;
  std::thread t;
  Sink() {
    auto at = kelm::relay::listenLoopback();
    fd = at.fd, port = at.port;
    t = std::thread([this] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(256 * 1024);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

// One bulk transfer to host:port; true when the far side read it all.
bool transfer(const std::string& target) {
  int fd = kelm::relay::DialTCP(target, 5s);
  if (fd < 0) return false;
  static const std::string chunk(256 * 1024, 'x');
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size())
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size())) {
      ::close(fd);
      return false;
    }
  ::shutdown(fd, SHUT_WR);
  char b;
  ::recv(fd, &b, 1, 0);
  ::close(fd);
  return true;
}

double directRate = 0, relayRate = 0;

double rateOf(benchmark::State& state, double seconds) {
  return double(state.iterations()) * double(kBytes) / seconds / (1 << 20);
}

void BM_DirectTCP(benchmark::State& state) {
  Sink sink;
  std::string to = "127.0.0.1:" + std::to_string(sink.port);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!transfer(to)) state.SkipWithError("transfer failed");
  directRate = rateOf(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_ThroughRelay(benchmark::State& state) {
  Sink sink;
  kelm::relay::TestRelay server("bench");
  std::FILE* out = std::tmpfile();
  std::string to = "127.0.0.1:" + std::to_string(sink.port);
  std::thread child([&] { (void)kelm::relay::Run(server.address(), "bench", to, out); });
  auto machine = server.machine(20s);
  if (!machine) {
    state.SkipWithError("the relay child did not connect");
    child.join();
    return;
  }
  std::string visitor = "127.0.0.1:" + std::to_string(server.visitorPort());
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!transfer(visitor)) state.SkipWithError("transfer failed");
  relayRate = rateOf(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  machine->close();
  child.join();
  std::fclose(out);
}

BENCHMARK(BM_DirectTCP)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ThroughRelay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (directRate > 0 && relayRate > 0)
    std::printf("\nbulk throughput: direct TCP %.0f MiB/s, through the relay %.0f MiB/s (relay/direct %.2f)\n",
                directRate, relayRate, relayRate / directRate);
  return 0;
}
