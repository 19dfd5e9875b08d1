// The session history over many large transcripts: the first listing against
// repeated ones (time and bytes read by this process, from /proc/self/io), a
// lookup that walks every file, and ten concurrent GET /api/history requests
// on a loopback server (they queue on the lister's lock).
//
//   kelm_history_load   (FILES=2000 MB_PER_FILE=1)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/history/service.hpp"
#include "kelm/httpd/server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace kelm;

namespace {

// An unset or empty variable gives def. Text that does not start with a number becomes 0 through
// atoi, not def.
int env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// rchar of this process: bytes its read calls returned, page cache or not.
long long bytesRead() {
  std::ifstream f("/proc/self/io");
  std::string key;
  long long v = 0;
  // Each line is a name and a number, such as "rchar: 1234", so the pairs are read until the name
  // matches. If the file cannot be opened, the loop never runs and the result is 0.
  while (f >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

// Prints the time and bytes between its construction and the end of its scope, so the braces
// around a Measure decide what is counted. Megabytes here are 10^6 bytes.
struct Measure {
  const char* what;
  steady_clock::time_point t0 = steady_clock::now();
  long long b0 = bytesRead();
  ~Measure() {
    double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::printf("%-44s %10.1f ms %12.1f MB read\n", what, ms, double(bytesRead() - b0) / 1e6);
  }
};

// One transcript of about `bytes`: a prompt, then assistant turns with tool
// output, then user turns, the way a long session looks.
void transcript(const std::string& path, const std::string& cwd, int n, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  // The session id equals the file name without its extension: n = 7 gives 00000007-aaaa in both.
  Json first{{"type", "user"}, {"cwd", cwd}, {"sessionId", fmt::format("{:08d}-aaaa", n)},
             {"timestamp", "2026-03-07T09:05:00Z"}, {"message", {{"role", "user"}, {"content", "work on item " + std::to_string(n)}}}};
  out << first.dump() << "\n";
  std::string body(3000, 'x');
  // The three repeated lines are encoded once up front, so the loop below only writes text.
  std::string assistant =
      Json{{"type", "assistant"}, {"cwd", cwd}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", body}}}}}}}.dump();
  std::string tool =
      Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"content", {{{"type", "tool_result"}, {"content", body}}}}}}}.dump();
  std::string later = Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"content", "and then this " + body.substr(0, 200)}}}}.dump();
  std::size_t written = 0;
  // The size is checked before each line, so the last one may pass the target; the opening prompt
  // is not counted.
  for (int i = 0; written < bytes; ++i) {
    const std::string& line = i % 3 == 0 ? assistant : i % 3 == 1 ? tool : later;
    out << line << "\n";
    written += line.size() + 1;
  }
}

}  // namespace

int main() {
  int files = env("FILES", 2000);
  // The shift turns mebibytes into bytes: 1 becomes 1048576.
  std::size_t bytes = std::size_t(env("MB_PER_FILE", 1)) << 20;
  std::string dir = fs::temp_directory_path() / ("kelm-history-load-" + std::to_string(::getpid()));
  std::string cwd = dir + "/work";
  fs::create_directories(cwd);
  history::Env e{dir + "/.claude", dir + "/.codex"};
  std::string projects = e.ClaudeDir + "/projects/";
  std::printf("writing %d transcripts of %zu MB under %s\n", files, bytes >> 20, dir.c_str());
  for (int i = 0; i < files; ++i) {
    // Spreads the files over up to 40 project folders; 2000 files make 50 in each.
    std::string project = projects + "-p" + std::to_string(i % 40);
    fs::create_directories(project);
    transcript(project + fmt::format("/{:08d}-aaaa.jsonl", i), cwd, i, bytes);
  }

  {
    // One Lister serves all four measurements, so their order matters: the first List must run
    // before anything else has used it.
    history::Lister l(e);
    {
      Measure m("first List (limit 50)");
      (void)l.List("", "", 50);
    }
    {
      Measure m("repeated List (limit 50)");
      (void)l.List("", "", 50);
    }
    {
      Measure m("first Find (every file)");
      (void)l.Find("claude", "00000000-aaaa");
    }
    {
      Measure m("repeated Find (every file)");
      (void)l.Find("claude", "00000000-aaaa");
    }
  }

  // Each round builds its own Lister, so neither inherits state from the other or from the
  // measurements above. Cold refers to the Lister alone: the kernel may still hold the files in
  // its page cache.
  for (bool warm : {false, true}) {
    history::ServiceOptions o;
    o.lister = std::make_shared<history::Lister>(e);
    auto svc = history::NewService(o);
    httpd::Server srv([svc](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!svc->ServeHTTP(w, r)) httpd::text(w, 404, "no");
    });
    (void)srv.listen("127.0.0.1", 0);
    srv.start();
    // Listening on port 0 lets the system pick a free port, so the URL can be built only after
    // listen.
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/history?limit=200";
    auto get = [&] {
      http::Request r;
      r.url = url;
      // Generous because requests wait for one another, and the last one's wait includes the work
      // of those before it.
      r.timeout = seconds(600);
      auto a = http::send(r);
      return a && a->status == 200;
    };
    // This request finishes before the Measure starts, so its cost stays out of the warm figure.
    if (warm) get();
    {
      Measure m(warm ? "10 concurrent GET /api/history, warm cache" : "10 concurrent GET /api/history, cold cache");
      std::vector<std::thread> ts;
      std::atomic<int> ok{0};
      // Each thread adds 1 for a 200 answer and 0 otherwise. They capture locals by reference, so
      // they must be joined before this scope ends, which also makes the Measure cover the slowest
      // request.
      for (int i = 0; i < 10; ++i) ts.emplace_back([&] { ok += get(); });
      for (auto& t : ts) t.join();
      if (ok != 10) std::printf("  only %d of 10 answered\n", ok.load());
    }
    srv.shutdown(seconds(1));
  }
  fs::remove_all(dir);
}
