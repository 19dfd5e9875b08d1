#pragma once
// Running git and gh: one interface, the real runner with its fixed
// environment, output cap and deadline, and the error of a program that
// exited with a failure.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"

namespace kelm::actions {

// A program that ran and exited with a failure.
struct ExitError {
  int Code = -1;       // the exit status; -1 when it did not exit normally
  std::string Stderr;  // its whole error output, trimmed of white space
  // Stderr, or "exit status N" when it said nothing.
  std::string message() const;
};

// A failed call: its message, and the program's exit when it ran and failed,
// so callers can show gh's own first line and test its status.
class Failure {
 public:
  Failure(Error e) : err_(std::move(e)) {}  // NOLINT: errors convert implicitly
  Failure(ExitError x);                     // NOLINT
  const std::string& message() const { return err_.message(); }
  const Error& error() const { return err_; }
  bool is(const Error& sentinel) const { return err_.is(sentinel); }
  const ExitError* exit() const { return exit_ ? &*exit_ : nullptr; }

 private:
  Error err_;
  std::optional<ExitError> exit_;
};

template <typename T = void>
using CiResult = std::expected<T, Failure>;

// "timed out": the deadline passed or the call was stopped.
const Error& TimedOut();

// What a program gave: its standard output (at most the cap) and, when it
// failed, why. A program that exited with a failure keeps the output it wrote.
struct Output {
  std::string out;
  std::optional<Failure> err;
  bool ok() const { return !err; }
};

// How every outside program is started.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs name with args in dir (empty: ours), keeping at most max bytes of
  // its standard output.
  virtual Output Run(const mux::Ctx& ctx, const std::string& dir, const std::string& name, std::size_t max,
                     const std::vector<std::string>& args) = 0;
};

// The real runner.
class ExecRunner : public Runner {
 public:
  std::chrono::milliseconds Timeout{0};  // zero: 20 s
  Output Run(const mux::Ctx& ctx, const std::string& dir, const std::string& name, std::size_t max,
             const std::vector<std::string>& args) override;
};

// The entries every program gets on top of our environment: no prompts, no
// pager, no colour, no update notices, no lock taken by a read-only git call.
extern const std::vector<std::pair<std::string, std::string>> kFixedEnv;

// The first line that is not blank, trimmed; empty when there is none.
std::string firstLine(std::string_view text);
// The line of a failure that callers show: an exit's first error line, else
// the first line of the message.
std::string errLine(const Failure& f);

}  // namespace kelm::actions
