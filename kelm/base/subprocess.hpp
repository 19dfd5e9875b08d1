#pragma once
// The one way kelm starts a program and waits for it: an argument vector, never
// a shell line, with a deadline and bounded output.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm {

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  std::string dir;                // working folder; empty keeps ours
  // Variables set (or, with a nullopt value, removed) on top of our environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment instead of ours
  std::chrono::milliseconds timeout{30000};
  std::size_t max_output = 4 << 20;  // per stream; the rest is read and dropped
  std::optional<std::string> input;   // written to standard input, then closed
  // For start(): the child keeps our standard output and error instead of a pipe.
  bool inherit_output = false;
  // For start(): the signal the kernel sends the child when we die (0: none).
  int death_signal = 0;
  // For start(): the child leads a process session of its own.
  bool new_session = false;
  // For start(): the child's standard output and error go to this open file
  // instead of a pipe (the caller keeps and closes its own descriptor).
  int output_fd = -1;
  // For start(): the child keeps our standard input instead of /dev/null.
  bool inherit_input = false;
  // For start(): the child's standard input is a pipe whose writing end we
  // hold (Process::input_fd), for a program that takes commands as it runs.
  bool pipe_input = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program ended by a signal or was killed
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  bool truncated = false;  // output went over max_output
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs the program to its end (or its deadline, when its whole process group is
// killed). Fails only when the program could not be started.
Result<RunResult> run(const RunOptions& opts);

// A short description of a failed run for messages: the first line of its
// standard error, or "exit status N", "signal: killed", "timed out".
std::string describe_failure(const RunResult& r);
// How the program ended, without its output: "exit status 1", "signal: killed", "timed out".
std::string status_text(const RunResult& r);

// A program started to run beside us, its standard output and error merged
// into one pipe we read (standard input is /dev/null). Killed and reaped when
// the object goes, unless wait() already reaped it.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept;
  ~Process();
  int pid() const { return pid_; }
  int output_fd() const { return out_fd_; }  // -1 with inherit_output
  int input_fd() const { return in_fd_; }    // -1 without pipe_input
  // Closes our end of the input pipe: the program reads its end of input.
  void close_input();
  // Blocks until the program ends; its wait status, or -1 when already reaped.
  int wait();
  void kill(int sig);

 private:
  friend Result<Process> start(const RunOptions&);
  int pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
};

// The wait error of a wait status, the way messages print it: empty for
// status 0, "exit status 3", "signal: terminated", "signal: killed".
std::string wait_error_text(int wait_status);

// Starts the program (argv, dir and env of opts are used) without waiting.
Result<Process> start(const RunOptions& opts);

// Raises the soft limit on open files to the hard limit, for a server that
// holds many connections; programs started from then on get the limit we
// were given back, as some of them walk every possible descriptor. Gives the
// soft limit now in force.
std::size_t raise_open_file_limit();
// The soft limit on open files now.
std::size_t open_file_limit();
// How many connections a server may hold open at once under that limit, with
// room left for programs, pipes, files and terminals.
std::size_t connection_cap();
// In a child between fork and exec (async-signal-safe): gives back the limit
// we were started with, when it was raised.
void restore_open_file_limit();

// Looks up a program in PATH the way exec does; none when not found.
std::optional<std::string> look_path(const std::string& name);

}  // namespace kelm
