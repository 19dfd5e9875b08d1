// kelm-orch: the run files driven from scripts and tests, printing JSON.
//
//   kelm-orch append <run> <n>               n "send" events
//   kelm-orch addtask <run> <n>              n updates, each planning one task
//   kelm-orch ask <run> <from> <to> <text>   the question as written
//   kelm-orch sent <run> <name> <file>       the path of the kept copy
//   kelm-orch archive <run> <why>            retires the run into the archive
//   kelm-orch unarchive <run>                brings an archived run back
//   kelm-orch worktree <folder> <run> <name> [--any-size]   the worktree made

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"

using namespace kelm;
using namespace kelm::orch;

namespace {

int failWith(const std::string& message) {
  std::printf("%s\n", Json{{"error", message}}.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace).c_str());
  return 1;
}

void print(const Json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace).c_str());
}

bool count(const std::string& s, long& n) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n >= 0;
}

const char* usage =
    "usage: kelm-orch append <run> <n> | addtask <run> <n> | ask <run> <from> <to> <text> | sent <run> <name> <file> | "
    "archive <run> <why> | unarchive <run> | worktree <folder> <run> <name> [--any-size]";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return failWith(usage);
  const std::string& cmd = a[0];
  if (cmd == "append" && a.size() == 3) {
    long n = 0;
    if (!count(a[2], n)) return failWith("n: a whole number");
    for (long i = 0; i < n; ++i) {
      Event e;
      e.kind = "send";
      e.run = a[1];
      e.from = "%1";
      e.to = "%2";
      e.title = "send " + std::to_string(::getpid()) + " " + std::to_string(i);
      if (auto r = AppendEvent(std::move(e)); !r) return failWith(r.error().message());
    }
    print(Json{{"ok", true}, {"appended", n}});
    return 0;
  }
  if (cmd == "addtask" && a.size() == 3) {
    long n = 0;
    if (!count(a[2], n)) return failWith("n: a whole number");
    for (long i = 0; i < n; ++i) {
      std::string name = Name("t-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      auto r = Update(a[1], [&](Run& run) -> Result<> {
        Task t;
        t.name = name;
        t.file = RunDir(run.id) + "/tasks/" + name + ".md";
        t.created = Now();
        return run.AddTask(std::move(t));
      });
      if (!r) return failWith(r.error().message());
    }
    print(Json{{"ok", true}, {"added", n}});
    return 0;
  }
  if (cmd == "ask" && a.size() == 5) {
    auto e = Ask(a[1], a[2], "", a[3], "", a[4]);
    if (!e) return failWith(e.error().message());
    print(ToJSON(*e));
    return 0;
  }
  if (cmd == "sent" && a.size() == 4) {
    auto data = read_file(a[3]);
    if (!data) return failWith(data.error().message());
    auto p = WriteSent(a[1], a[2], *data, std::chrono::system_clock::now());
    if (!p) return failWith(p.error().message());
    print(Json{{"path", *p}});
    return 0;
  }
  if (cmd == "archive" && a.size() == 3) {
    if (auto r = Archive(a[1], a[2]); !r) return failWith(r.error().message());
    print(Json{{"ok", true}, {"archived", ArchiveDir() + "/" + a[1]}});
    return 0;
  }
  if (cmd == "unarchive" && a.size() == 2) {
    if (auto r = Unarchive(a[1]); !r) return failWith(r.error().message());
    print(Json{{"ok", true}, {"run", RunDir(a[1])}});
    return 0;
  }
  if (cmd == "worktree" && (a.size() == 4 || (a.size() == 5 && a[4] == "--any-size"))) {
    auto w = MakeWorktreeWith(a[1], a[2], a[3], a.size() == 5);
    if (!w) {
      if (!w.error().tooBig) return failWith(w.error().text());
      print(Json{{"error", w.error().text()}, {"files", w.error().tooBig->Files}, {"bytes", w.error().tooBig->Bytes}});
      return 1;
    }
    print(ToJSON(*w));
    return 0;
  }
  return failWith(usage);
}
