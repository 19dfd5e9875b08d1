#pragma once
// The coding-agent launcher: which agents kelm can start, which of them are
// installed for the user, and starting one in a fresh pane with an optional
// first prompt typed once the agent is ready for it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::launch {

using Ctx = mux::Ctx;

// One coding agent kelm can start.
struct Agent {
  std::string ID;       // the agent kind, as the watch engine and the hooks name it
  std::string Name;     // shown to users
  std::string Command;  // the program, and the line typed into the shell to start it
};

// claude, codex, gemini: the order of every list of agents.
const std::vector<Agent>& Agents();
// {"id", "name"}: the command is not sent.
void to_json(Json& j, const Agent& a);

// The prompt as it will be typed: line ends made "\n", control characters
// other than tab and newline dropped, bad UTF-8 replaced, trimmed, at most
// 4000 characters.
std::string CleanPrompt(std::string_view prompt);

// Finds which agents are installed; one lives as long as the background
// agent. Safe from any thread: searches are serialised and cached 5 minutes.
class Finder : public std::enable_shared_from_this<Finder> {
 public:
  std::string Home;   // the user's home folder; "" when unknown
  std::string Shell;  // $SHELL when the finder was made; "" skips the login-shell question
  // The system folders searched after the user's own; empty means
  // /opt/homebrew/bin, /usr/local/bin, /usr/bin. Set by tests only.
  std::vector<std::string> system;

  // The ids of the installed agents in table order (an empty list is a
  // valid, cached answer).
  std::vector<std::string> Installed();
  // The same answer while a fresh one is at hand; none when Installed would
  // have to look (or is looking) now.
  std::optional<std::vector<std::string>> Known();
  // An answer without waiting for the login shell: the fresh one, else the
  // last one (before the first, the agents found on disk) while a look runs
  // in the background. The version answer, which says the agent is alive,
  // must not wait up to the shell's limit for it.
  std::vector<std::string> Current();
  // Current's answer when it needs nothing read from the disk: none only
  // before the first answer was made.
  std::optional<std::vector<std::string>> CurrentNow();
  bool Has(std::string_view id);

 private:
  // Starts a look in the background unless one runs.
  void lookSoon();
  std::vector<std::string> find() const;
  bool onDisk(const std::string& program) const;
  std::vector<std::string> askShell(const std::vector<std::string>& programs) const;

  std::mutex mu_;
  std::optional<std::vector<std::string>> found_;
  std::mutex lastMu_;
  std::optional<std::vector<std::string>> last_;
  std::atomic<bool> looking_{false};
  std::chrono::steady_clock::time_point at_;
};

// A finder for this user, from HOME and SHELL.
std::shared_ptr<Finder> NewFinder();

// Types text into a pane as one paste (the window maker's PasteText).
using Paste = std::function<Result<>(const Ctx& ctx, const std::string& pane, const std::string& text)>;

struct Outcome {
  bool started = true;    // always: the start line was given to the pane
  bool prompted = false;  // the prompt was typed and confirmed with Enter
  // Why not: "timeout" (the agent never settled), "gone" (the pane or the
  // agent went, a tmux call or the paste failed, the context ended),
  // "asking" (the agent shows a question); "" otherwise.
  std::string reason;
};

// Starts the agent in the pane (which runs a shell) and, when prompt is not
// empty, types the prompt once the agent is ready for it. ctx bounds it all.
// Nothing is ever typed into a pane that runs neither a shell (for the start
// line) nor the agent started (for the prompt and its Enter).
Outcome Start(const Ctx& ctx, const restore::Tmux& tmux, const Paste& paste, const std::string& pane,
              const std::string& prompt, const Agent& agent);

namespace internal {

struct Timing {
  std::chrono::milliseconds typeLimit{25000};  // the typing routine's 15 s plus 10 s
  std::chrono::milliseconds readyLimit{60000};
  std::chrono::milliseconds settle{1200};  // a ready screen stays unchanged this long
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds pasteLimit{10000};  // for the paste, and for the Enter after it
  std::chrono::milliseconds pause{500};         // between the paste and the Enter
};

Outcome start(const Ctx& ctx, const restore::Tmux& tmux, const Paste& paste, const std::string& pane,
              const std::string& prompt, const Agent& agent, const Timing& timing);

struct Ready {
  std::string screen;  // the settled screen
  std::string reason;  // "timeout" or "gone"; "" when ready
};
Ready waitReady(const Ctx& ctx, const restore::Tmux& tmux, const std::string& pane, const Agent& agent,
                const Timing& timing);

// A pane's current command that counts as a shell (an empty one does).
bool isShell(std::string_view command);
// Whether a foreground process's arguments are the agent's program: the
// program itself, or a script of that name run by node, bun, deno or python.
bool isAgentProcess(const std::vector<std::string>& argv, std::string_view command);
// Waits d, or less when the context ends first.
void sleep(const Ctx& ctx, std::chrono::milliseconds d);

}  // namespace internal

}  // namespace kelm::launch
