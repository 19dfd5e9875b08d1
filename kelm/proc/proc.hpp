#pragma once
// Process and pseudo-terminal helpers on signals and /proc. Stateless; safe
// from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::proc {

// Answers of Probe.
inline constexpr int kGone = 0;     // no such process, or a zombie
inline constexpr int kAlive = 1;    // exists, ours to signal, not a zombie
inline constexpr int kNotOurs = 2;  // exists but belongs to another user

// The argument vector of a process; none when it has ended, is unreadable or
// is a kernel thread.
std::optional<std::vector<std::string>> Args(int pid);
int Probe(int pid);
bool Alive(int pid);
Result<> Terminate(int pid);
Result<> Kill(int pid);

// The "no free pty" error, compared by identity.
const Error& ErrNoFreePty();
// Whether a new pseudo-terminal can be opened right now.
Result<> PtyFree();
bool NoPty(const Error& err);

// Ends b once a has ended; the body of `kelm __ttyd-guard <a> <b>`.
void Guard(int a, int b);
// Waits while b is alive; true when a ended first.
bool waitEither(int a, int b);
// Ties a child to our lifetime where the system needs help for it; on Linux
// the children ask the kernel themselves, so this does nothing.
void GuardChild(int pid);

bool zombie(int pid);
bool zombieStat(std::string_view stat);

}  // namespace kelm::proc
