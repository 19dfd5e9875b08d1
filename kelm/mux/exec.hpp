#pragma once
// How every backend runs its multiplexer program: once per operation, with an
// argument list and a deadline. Package-private.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"

namespace kelm::mux::internal {

inline constexpr std::chrono::milliseconds kRunTimeout{30000};
// Single-value questions (tmux display-message, the socket path).
inline constexpr std::chrono::milliseconds kQuickTimeout{1500};
inline constexpr std::chrono::milliseconds kVersionTimeout{3000};

struct Ran {
  std::string out;  // standard output
  std::string err;  // standard error, only when the program ran and exited non-zero
  bool ok = false;  // the program ran and exited with status 0
  std::string why;  // when not ok and err says nothing: "timed out", "exit status 1", …
};

// Runs bin with args under timeout (bounded by ctx) with exactly the
// environment entries env ("NAME=value"); an empty list inherits ours.
Ran runEnv(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& env,
           const std::string& bin, const std::vector<std::string>& args);
// A run of tmux with args as a result: its output, or why it failed,
// "<first two arguments>: <tmux's message>" when tmux said why.
Result<std::string> answer(const std::vector<std::string>& args, Ran r);
// runEnv with 30 s and our environment; standard error dropped.
Ran sh(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& args);
// As sh, keeping standard error of a non-zero exit.
Ran shErr(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& args);

// The lines of text that hold anything but white space, untrimmed.
std::vector<std::string> lines(std::string_view text);
// Whether the program exists: a bare name on PATH, a path unless it is missing.
bool installed(const std::string& bin);

// Small text helpers shared by the backends.
std::vector<std::string> splitN(std::string_view s, char sep, std::size_t n);  // at most n fields
std::optional<long long> parseInt(std::string_view s);  // a whole decimal number, optional sign
long long atoiOr0(std::string_view s);                 // the same, 0 when not one
// An action's numeric argument: a whole number, else a decimal cut toward
// zero, else the whole number it starts with, else 0.
long long num(std::string_view arg);
std::vector<std::string> environWithout(const std::vector<std::string>& names);

}  // namespace kelm::mux::internal
