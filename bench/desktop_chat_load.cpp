// The desktop core's chat calls on a real agent of this build, on a private
// home and tmux server: GET /api/chat of 200 messages (p50, p99 of ROUNDS
// calls), and the stream's events per second while 1,000 transcript lines
// arrive at once; orch_history of one run the first time (choosing the kelm
// program) and then from the program cache.
//
//   desktop_chat_load   (ROUNDS=200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/core/chat.hpp"
#include "desktop/core/orch_history.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Builds the record from raw string pieces, with i in both the uuid and the text. The last piece
// is an ordinary string because its \n has to be a real newline that ends the record.
std::string line(int i) {
  return R"({"type":")" + std::string(i % 2 ? "assistant" : "user") + R"(","uuid":"m)" + std::to_string(i) +
         R"(","timestamp":"2026-01-02T03:04:05Z","message":{"role":"user","content":"message number )" +
         std::to_string(i) + " of the load\"}}\n";
}

}  // namespace

int main() {
  const char* r = std::getenv("ROUNDS");
  const int rounds = r && *r ? std::atoi(r) : 200;
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  const std::string transcript = agent.dir + "/conv-1.jsonl";
  {
    // The stream lives in a block of its own, so the 200 lines are flushed and the file closed
    // before the agent is told of it.
    std::ofstream out(transcript);
    for (int i = 0; i < 200; ++i) out << line(i);
  }
  // Makes the fake agent run under the name claude in the pane started below.
  fs::create_symlink(KELM_FAKEAGENT_BIN, agent.path + "/claude");
  const std::string pane = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", agent.path + "/claude",
                                          "--box", "claude", "--transcript", transcript});
  // The session start report that ties the pane to its transcript. The session id equals the
  // file's name without its extension.
  const std::string hook = R"({"kind":"claude","pane":")" + pane + R"(","event":"SessionStart","at":)" +
                           std::to_string(kelm::unix_millis()) + R"(,"data":{"session_id":"conv-1","transcript_path":")" +
                           transcript + "\"}}";
  varlith::core::ApiTarget t{*varlith::core::parse_url(agent.url("")), varlith::core::TokenAuth{""}};
  varlith::core::ChatRef ref{pane, std::nullopt};
  // Posts the hook again on every try and is done once a reply holds all 200 messages, so the
  // timed calls start on a conversation that is fully there.
  bool ready = kelm::testkit::within([&] {
    kelm::testkit::call("POST", agent.url("/api/hook"), hook);
    auto s = varlith::core::run_blocking(varlith::core::get_chat(t, ref, 200, std::nullopt));
    return s && *s && (*s)->messages.size() == 200;
  }, 30s);
  if (!ready) {
    std::fprintf(stderr, "the pane's conversation did not show\n");
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Steady::now();
    // The result has two layers: the outer one is empty when the job gave no result, the inner one
    // holds the value or the call's error. Both are checked before messages is read.
    auto s = varlith::core::run_blocking(varlith::core::get_chat(t, ref, 200, std::nullopt));
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    // A failed or incomplete reply ends the program, so the percentiles cover complete replies
    // only. The time was taken before this check.
    if (!s || !*s || (*s)->messages.size() != 200) return 1;
  }
  std::sort(ms.begin(), ms.end());
  // With 200 calls, p50 is index 100 and p99 is index 198 of the sorted times.
  std::printf("get_chat of 200 messages: p50 %.2f ms, p99 %.2f ms (%d calls)\n", ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], rounds);

  auto rx = varlith::core::run_blocking(varlith::core::open_chat_stream(t, ref, 50));
  if (!rx || !*rx) return 1;
  varlith::core::Receiver<varlith::core::ChatEvent> events = std::move(**rx);
  (void)varlith::core::run_blocking(events.recv());  // the snapshot
  // The clock starts before the lines are written, so the rate includes the writing.
  auto start = Steady::now();
  {
    std::ofstream out(transcript, std::ios::app);
    for (int i = 200; i < 1200; ++i) out << line(i);
  }
  std::size_t got = 0, frames = 0;
  // Counts messages and not events, since one append can carry several. A stream that ends or
  // fails breaks out early, and the line below then shows fewer than 1000.
  while (got < 1000) {
    auto ev = varlith::core::run_blocking(events.recv());
    if (!ev || !*ev) break;
    ++frames;
    if (auto* a = std::get_if<varlith::core::chat_event::Append>(&**ev)) got += a->messages.size();
  }
  double s = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("stream: %zu messages in %zu events in %.3f s (%.0f messages/s)\n", got, frames, s, double(got) / s);

  // The kelm of this build as the one program found, reading the agent's home.
  fs::create_directories(agent.dir + "/.local/bin");
  fs::create_symlink(KELM_BIN, agent.dir + "/.local/bin/kelm");
  ::setenv("HOME", agent.dir.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("VARLITH_HOME", agent.home.c_str(), 1);
  // Returns the milliseconds of one call, or -1.0 if it failed, so a negative figure in the output
  // means no history came back.
  auto timed = [] {
    auto start = Steady::now();
    std::vector<std::string> runs{"r-0000aaaa"};
    auto h = varlith::core::run_blocking(varlith::core::orch_history(runs, 50));
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    return h && *h ? ms : -1.0;
  };
  // The order matters: only the first call in the process has to choose the program. The ten calls
  // after it are averaged as the warm time.
  double cold = timed(), warm = 0;
  for (int i = 0; i < 10; ++i) warm += timed() / 10;
  std::printf("orch_history of one run: %.1f ms choosing the program, %.1f ms from the cache\n", cold, warm);
  return 0;
}
