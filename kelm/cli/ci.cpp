/*
 * Reads GitHub Actions state through gh and prints it, either as a list of runs or as one job's
 * steps and log. ciCommand turns the words into Options, sets up an Interrupt and hands both to a
 * Ci, whose runs() or log() yields the exit code. Both begin with where(), which fills w_; the
 * later gh queries take w_, so it has to succeed first. log() gets its job from --job or from
 * pick(), shows or follows the steps while the job is unfinished, and leaves the log to
 * printLog(). One stop token reaches the gh calls and the sleeps, and a failed call is checked
 * against fired() before it is reported, so that Ctrl-C does not look like a gh error.
 */
#include "kelm/cli/ci.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "kelm/base/rfc3339.hpp"
#include "kelm/actions/actions.hpp"
#include "kelm/actions/joblog.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/help.hpp"

namespace kelm::cli {

namespace {

using CiClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// follow() indexes this with frame % 10, so the divisor has to change along with the number of
// frames.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// An interrupt that cut a call short outside the waits: the command ends
// quietly, as a program ended by Ctrl-C does.
constexpr int kInterrupted = 130;

void ciOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Flushes stdout first, so that an error appears after the output that led up to it when both
// streams go to the same terminal.
void ciErr(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Ctrl-C stops the token instead of ending the process, so that every wait
// and every running gh ends at once and the command can end quietly.
class Interrupt {
 public:
  // Blocks SIGINT before the watcher starts, because a new thread inherits the mask: with the
  // signal blocked in both threads it stays pending until sigtimedwait takes it. The 50 ms step
  // bounds how long the watcher needs to notice its own stop request.
  Interrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    watcher_ = std::jthread([this, set](std::stop_token own) {
      timespec step{0, 50'000'000};
      while (!own.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &step) == SIGINT) source_.request_stop();
      }
    });
  }
  // The order matters: the watcher is joined before the pending signals are drained, and the old
  // mask comes back last, since a SIGINT still pending at that point would be delivered at once.
  ~Interrupt() {
    watcher_.request_stop();
    watcher_.join();
    // A second Ctrl-C must not kill the command as it ends quietly.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    timespec now{0, 0};
    while (sigtimedwait(&set, nullptr, &now) == SIGINT) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }
  // Sleeps d; false when an interrupt came first.
  bool sleep(std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so the wait ends on the timeout or on the stop request
    // and a spurious wake-up does not shorten it. With the stop already requested it returns
    // immediately.
    cv.wait_for(lock, source_.get_token(), d, [] { return false; });
    return !fired();
  }

 private:
  std::stop_source source_;
  sigset_t saved_{};
  // Declared last, so it is destroyed before source_, which its thread uses.
  std::jthread watcher_;
};

// Both forms of the command use repo; the other fields matter to log() alone.
struct Options {
  std::optional<std::string> repo, job;
  bool failed = false, follow = false, all = false;
};

// An option's value is the word after its first occurrence that has one.
std::optional<std::string> ciValueOf(const Args& words, std::string_view name) {
  // The bound leaves out the last word, so a trailing --job counts as not given, while in "--job
  // --all" the value is "--all", which log() then rejects.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == name) return words[i + 1];
  return std::nullopt;
}
bool ciHas(const Args& words, std::string_view name) {
  return std::find(words.begin(), words.end(), name) != words.end();
}

std::string sha7(const std::string& s) { return s.substr(0, 7); }

// The run and job marks of the lists.
std::string mark(const std::string& status, const std::string& conclusion, const std::string& running) {
  // Status decides before conclusion, because a conclusion means something only once the status is
  // completed. A completed item that neither succeeded nor counts as failed, such as a skipped
  // step, gets the dash; one still queued gets the dot.
  if (status == "in_progress") return Y + running + R;
  if (status == "completed") {
    if (conclusion == "success") return G + "✓" + R;
    if (actions::Failed(conclusion)) return Rd + "✗" + R;
    return D + "–" + R;
  }
  return D + "·" + R;
}

// Empty when the start time does not parse, as for something that has not started.
std::string since(const std::string& start) {
  auto t = parse_rfc3339(start);
  return t ? actions::Duration(CiClock::now() - *t) : std::string();
}

// Holds a reference to the Interrupt and a context made from its token, so the Interrupt must
// outlive it.
class Ci {
 public:
  Ci(Options o, Interrupt& in) : o_(std::move(o)), in_(in), ctx_(in.token()) {}

  int runs();
  int log();

 private:
  // The checkout or the named repository; false (with its message printed)
  // when it cannot be read.
  bool where();
  int fail(const actions::Failure& f);
  // The exit code after where() returned false: 130 for an interrupt, otherwise 1.
  int ended() { return in_.fired() ? kInterrupted : 1; }
  std::optional<actions::Job> pick(int& status);
  int steps(const std::string& running, const actions::Job& job);
  int follow(actions::Job& job);
  int printLog(const actions::Job& job);

  Options o_;
  Interrupt& in_;
  mux::Ctx ctx_;
  actions::Actions actions_;
  actions::Where w_;
};

bool Ci::where() {
  std::error_code ec;
  // The error_code form gives an empty path instead of throwing when the current directory cannot
  // be read.
  std::string here = std::filesystem::current_path(ec).string();
  w_ = o_.repo ? actions_.At(ctx_, *o_.repo, here) : actions_.Locate(ctx_, here);
  if (w_.State == "ok") return true;
  if (in_.fired()) return false;
  if (w_.State == "no-gh") ciErr("  gh is not installed on this machine (https://cli.github.com)\n");
  else if (w_.State == "no-auth") {
    ciErr("  gh is not signed in. Run gh auth login.\n");
    if (!w_.Detail.empty()) ciErr("  " + D + actions::Printable(w_.Detail) + R + "\n");
  } else if (w_.State == "not-git") ciErr("  not a git checkout\n");
  else if (w_.State == "not-github") ciErr("  not a GitHub repository\n");
  return false;
}

int Ci::fail(const actions::Failure& f) {
  // A gh call cut short by Ctrl-C comes back as an error too; it ends here without a message.
  if (in_.fired()) return kInterrupted;
  const actions::ExitError* x = f.exit();
  // The first line of gh's own stderr says more than the general message, which stands in when gh
  // wrote nothing or did not exit with an error.
  std::string msg = x && !x->Stderr.empty() ? actions::firstLine(x->Stderr) : f.message();
  ciErr("  " + Rd + "gh: " + actions::Printable(msg) + R + "\n");
  return 1;
}

int Ci::runs() {
  if (!where()) return ended();
  actions::Head head = actions_.head(ctx_, w_.Root);
  if (head.Sha.empty()) {
    if (in_.fired()) return kInterrupted;
    ciErr("  no commit checked out\n");
    return 1;
  }
  auto runs = actions_.CommitRuns(ctx_, head.Sha, w_);
  if (!runs) return fail(runs.error());
  std::string header = "  " + B + w_.repo->Slug() + R + "  " + sha7(head.Sha);
  if (!w_.Branch.empty()) header += "  " + w_.Branch;
  ciOut(header + "\n");
  for (const auto& r : *runs) {
    std::string took = actions::Took(r.StartedAt, r.UpdatedAt);
    // An unfinished run has no end yet, so its time counts from the start until now; Took() of its
    // last update would stand still between updates.
    if (r.Status != "completed" && parse_rfc3339(r.StartedAt)) took = since(r.StartedAt);
    ciOut("  " + mark(r.Status, r.Conclusion, "⟳") + " " + actions::Printable(r.Workflow) + " #" + std::to_string(r.Number) +
        "  " + (r.Conclusion.empty() ? r.Status : r.Conclusion) + "  " + D + took + R + "\n    " + D +
        actions::Printable(r.URL) + R + "\n");
  }
  if (runs->empty()) {
    if (head.Pushed) ciOut("  " + D + "no runs for this commit yet" + R + "\n");
    else ciOut("  " + D + "not pushed yet: no remote branch has " + sha7(head.Sha) + R + "\n");
  }
  return 0;
}

// Prefers a running job, then a failed one, then the first listed. With a failed job in the first
// run and a running one in the second, the running one wins. status is set on the paths that
// return nothing, and the caller reads it only then.
std::optional<actions::Job> Ci::pick(int& status) {
  actions::Head head = actions_.head(ctx_, w_.Root);
  if (head.Sha.empty()) {
    status = in_.fired() ? kInterrupted : 1;
    if (!in_.fired()) ciErr("  no commit checked out; name the job with --job <id>\n");
    return std::nullopt;
  }
  auto runs = actions_.CommitRuns(ctx_, head.Sha, w_);
  if (!runs) {
    status = fail(runs.error());
    return std::nullopt;
  }
  if (runs->empty()) {
    ciErr("  no runs for " + sha7(head.Sha) + "\n");
    status = 1;
    return std::nullopt;
  }
  std::optional<actions::Job> running, failed, first;
  for (const auto& r : *runs) {
    // Skipping the run here also saves the gh call that would list its jobs.
    if (o_.failed && !actions::Failed(r.Conclusion)) continue;
    auto jobs = actions_.Jobs(ctx_, r.ID, w_);
    if (!jobs) {
      status = fail(jobs.error());
      return std::nullopt;
    }
    for (const auto& j : *jobs) {
      if (!first) first = j;
      if (!o_.failed && j.Status == "in_progress") {
        if (!running) running = j;
      } else if (actions::Failed(j.Conclusion) && !failed) {
        failed = j;
      }
    }
    // Nothing outranks a running job, so later runs need no query. A failed job does not end the
    // loop, since a later run may still have a running one.
    if (running) break;
  }
  if (running) return running;
  if (failed) return failed;
  if (!o_.failed && first) return first;
  ciErr("  no failed job for " + sha7(head.Sha) + "\n");
  status = 1;
  return std::nullopt;
}

// Numbers the steps by position and returns how many lines it printed, which follow() needs to
// move back over them.
int Ci::steps(const std::string& running, const actions::Job& job) {
  const std::size_t n = job.Steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    const actions::Step& s = job.Steps[i];
    std::string took = actions::Took(s.StartedAt, s.CompletedAt);
    if (s.Status == "in_progress" && parse_rfc3339(s.StartedAt)) took = since(s.StartedAt);
    std::string line = "  " + mark(s.Status, s.Conclusion, running) + " " + std::to_string(i + 1) + "/" +
                       std::to_string(n) + " " + actions::Printable(s.Name);
    if (!took.empty()) line += " " + D + took + R;
    ciOut(line + "\n");
  }
  return int(n);
}

// Redraws the job's steps in place until it ends: 0 then, kInterrupted on Ctrl-C.
int Ci::follow(actions::Job& job) {
  auto next = std::chrono::steady_clock::now() + 3s;
  int onScreen = 0;
  for (unsigned frame = 0;; ++frame) {
    // Moves the cursor up to the start of the previous frame and clears from there down. Five
    // steps and the note make six lines, hence ESC[6F. The first frame has nothing to erase.
    if (onScreen) ciOut("\x1b[" + std::to_string(onScreen) + "F\x1b[J");
    int n = steps(kSpinner[frame % 10], job);
    ciOut(D + "The log comes when the job ends." + R + "\n");
    std::fflush(stdout);
    // Checked after drawing, so that the last frame shows how the steps ended and stays on screen.
    if (job.Status == "completed") return 0;
    if (!in_.sleep(150ms)) return kInterrupted;
    if (std::chrono::steady_clock::now() >= next) {
      next = std::chrono::steady_clock::now() + 3s;
      // The steps are redrawn every 150 ms but the job is read again only about every 3 s. A
      // failed read keeps the old job, and the next one comes 3 s later.
      if (auto fresh = actions_.Job(ctx_, job.ID, w_)) job = std::move(*fresh);
      if (in_.fired()) return kInterrupted;
    }
    onScreen = n + 1;
  }
}

int Ci::printLog(const actions::Job& job) {
  ciOut(D + "Fetching the log…" + R + "\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string text;
  // Only the "no log yet" error is retried, every 2 s for up to 30 s, as the log can lag behind
  // the end of the job. An interrupt ends the command with 0 and prints nothing.
  for (;;) {
    auto log = actions_.JobLog(ctx_, job.ID, w_);
    if (in_.fired()) return 0;
    if (log) {
      text = std::move(*log);
      break;
    }
    if (!log.error().is(actions::NoLogYet())) return fail(log.error());
    if (std::chrono::steady_clock::now() >= deadline) {
      ciErr("  GitHub has no log for this job (it may have been skipped or deleted)\n");
      return 1;
    }
    if (!in_.sleep(2s)) return 0;
  }
  // Removes the "Fetching the log…" line; this works because nothing was printed after it.
  ciOut("\x1b[1F\x1b[J");
  for (const auto& line : actions::RenderLog(actions::SplitLog(text, job.Steps), o_.all)) ciOut(line + "\n");
  if (!o_.all)
    ciOut(D + "Only the failed steps are open: kelm ci log --job " + std::to_string(job.ID) + " --all for every line." + R +
        "\n");
  return 0;
}

int Ci::log() {
  std::optional<int64_t> id;
  if (o_.job) {
    const std::string& v = *o_.job;
    // Eighteen digits fit in 64 bits, so stoll below cannot overflow. The test for digits alone
    // also turns away a sign, so "-3" fails here and "0" fails on the next line.
    bool whole = !v.empty() && v.size() <= 18 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole || std::stoll(v) < 1) {
      ciErr("  --job takes a job id\n");
      return 2;
    }
    id = std::stoll(v);
  }
  // The id is checked before this, so a mistyped one is refused without calling gh.
  if (!where()) return ended();
  actions::Job job;
  if (id) {
    auto j = actions_.Job(ctx_, *id, w_);
    if (!j) return fail(j.error());
    job = std::move(*j);
  } else {
    int status = 1;
    auto j = pick(status);
    if (!j) return status;
    job = std::move(*j);
  }
  ciOut(B + actions::Printable(job.Name) + R + "  " + D + "#" + std::to_string(job.ID) + R + "\n" + D + actions::Printable(job.URL) +
      R + "\n");
  if (job.Status != "completed") {
    if (!o_.follow) {
      steps("⟳", job);
      ciOut(D + "The log comes when the job ends (kelm ci log --follow waits for it)." + R + "\n");
      return 0;
    }
    // follow() replaces job with each fresh copy, so printLog() splits the log by the final steps
    // and not by those seen at the start.
    if (follow(job) == kInterrupted) return 0;
  }
  return printLog(job);
}

}  // namespace

int ciCommand(const Args& args) {
  auto at = std::find(args.begin(), args.end(), "ci");
  // The words after "ci". "log" counts only as the first of them; any other first word that is not
  // an option gets the help text and exit code 2.
  Args words(at == args.end() ? args.end() : at + 1, args.end());
  bool isLog = !words.empty() && words[0] == "log";
  if (!words.empty() && !isLog && !words[0].starts_with("-")) {
    ciErr(commandHelp("ci"));
    return 2;
  }
  Options o;
  o.repo = ciValueOf(words, "-R");
  o.job = ciValueOf(words, "--job");
  o.failed = ciHas(words, "--failed");
  o.follow = ciHas(words, "--follow");
  o.all = ciHas(words, "--all");
  // Declared before ci, so it is destroyed after it, and the final flush still runs with SIGINT
  // blocked.
  Interrupt in;
  Ci ci(std::move(o), in);
  int status = isLog ? ci.log() : ci.runs();
  std::fflush(stdout);
  return status;
}

}  // namespace kelm::cli
