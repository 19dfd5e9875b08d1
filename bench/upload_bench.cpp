// A 1 GiB upload through the agent's HTTP server and the upload service,
// beside cp of the same file on the same disk: the ratio says what streaming
// a body over loopback into a day folder costs against a plain copy.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/upload/upload.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kSize = int64_t(1) << 30;

struct World {
  std::string dir;
  std::string source;
  std::shared_ptr<kelm::upload::Service> svc;
  std::unique_ptr<kelm::httpd::Server> server;
  std::string url;

  World() {
    std::string t = (fs::temp_directory_path() / "kelm-upload-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    source = dir + "/clip.mp4";
    // A video head, then 1 GiB of bytes that are not all alike.
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string head("\0\0\0\x18" "ftypmp42\0\0\0\0isommp42", 24);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    std::string first = block;
    std::memcpy(first.data(), head.data(), head.size());
    for (int64_t done = 0; done < kSize; done += int64_t(block.size())) {
      const std::string& b = done == 0 ? first : block;
      if (::write(fd, b.data(), b.size()) != ssize_t(b.size())) std::abort();
    }
    ::close(fd);
    kelm::upload::Options o;
    o.Dir = dir + "/uploads";
    o.Max = 20 << 20;
    o.MaxVideo = 2 * kSize;
    o.Floor = -1;
    svc = std::make_shared<kelm::upload::Service>(kelm::upload::WithDefaults(o));
    kelm::httpd::ServerOptions so;
    so.body_limit = [](const kelm::httpd::Request&) -> std::size_t { return std::size_t(2 * kSize); };
    so.stream_body = kelm::upload::Streams;
    server = std::make_unique<kelm::httpd::Server>(
        [s = svc](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) { s->ServeHTTP(w, r); }, so);
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/upload?name=clip.mp4";
  }
  ~World() {
    server->shutdown(std::chrono::seconds(1));
    fs::remove_all(dir);
  }
  void clean() {
    std::error_code ec;
    fs::remove_all(dir + "/uploads", ec);
    fs::remove(dir + "/copy.mp4", ec);
    ::sync();
  }
};

World& world() {
  static World w;
  return w;
}

std::map<std::string, double> seconds;

// Times once over the iterations, each after a clean folder; once gives
// what went wrong, or nothing.
void timed(benchmark::State& state, const char* name, const std::function<std::string()>& once) {
  World& w = world();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.clean();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (std::string why = once(); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds[name] = total / double(state.iterations());
  state.SetBytesProcessed(state.iterations() * kSize);
}

void run(benchmark::State& state, const std::vector<std::string>& argv, const char* name) {
  timed(state, name, [&]() -> std::string {
    kelm::RunOptions o;
    o.argv = argv;
    o.timeout = std::chrono::minutes(5);
    auto r = kelm::run(o);
    if (!r) return r.error().message();
    return r->ok() ? "" : r->err + r->out;
  });
}

// One upload of the source file by hand: the head, the body by sendfile, the
// answer; empty when it was stored.
std::string sendUpload(World& w) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(w.server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect: " + std::string(std::strerror(errno));
  std::string head = "POST /api/upload?name=clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(kSize) + "\r\n\r\n";
  std::string why;
  int file = ::open(w.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) why = "send head";
  for (off_t at = 0; why.empty() && at < kSize;)
    if (::sendfile(fd, file, &at, std::size_t(kSize - at)) <= 0) why = "sendfile: " + std::string(std::strerror(errno));
  ::close(file);
  std::string answer;
  char buf[4096];
  for (ssize_t n; why.empty() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  ::close(fd);
  if (why.empty() && !answer.starts_with("HTTP/1.1 200")) why = "answer: " + answer.substr(0, answer.find('\r'));
  return why;
}

void BM_Upload1GiB(benchmark::State& state) {
  World& w = world();
  run(state, {"curl", "-sS", "--fail-with-body", "--noproxy", "*", "-o", "/dev/null", "-X", "POST", "-T", w.source, w.url},
      "upload");
}
// The same upload from a client that costs next to nothing: the file goes
// to the socket with sendfile, so the time is the intake's own. curl reads
// and sends 64 KiB at a time, and on a busy machine is itself slower than cp.
void BM_UploadSendfile1GiB(benchmark::State& state) {
  timed(state, "sendfile", [] { return sendUpload(world()); });
}

void BM_Cp1GiB(benchmark::State& state) {
  World& w = world();
  run(state, {"cp", w.source, w.dir + "/copy.mp4"}, "cp");
}

BENCHMARK(BM_Upload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadSendfile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (seconds["upload"] > 0 && seconds["cp"] > 0)
    std::printf("upload takes %.2fx the time of cp (%.0f MiB/s against %.0f MiB/s)\n",
                seconds["upload"] / seconds["cp"], 1024 / seconds["upload"], 1024 / seconds["cp"]);
  if (seconds["sendfile"] > 0 && seconds["cp"] > 0)
    std::printf("upload intake takes %.2fx the time of cp from a sendfile client (%.0f MiB/s against %.0f MiB/s)\n",
                seconds["sendfile"] / seconds["cp"], 1024 / seconds["sendfile"], 1024 / seconds["cp"]);
  benchmark::Shutdown();
}
