#pragma once
// A question on a pane's screen as a prompt clients answer: its life (open,
// answering, ended, revived), Claude Code's AskUserQuestion questions from
// its hooks, and an answer typed into the pane as keys and confirmed on its
// screen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/base/clock.hpp"
#include "kelm/watch/prompt_parser.hpp"
#include "kelm/watch/records.hpp"

namespace kelm::watch {

class Sink;
struct paneState;

// The pending AskUserQuestion call of a pane.
struct AskCall {
  std::vector<AskQuestion> questions;
  int64_t at = 0;
};

// What the prompts keep of one pane. Times are Unix ms; 0 is unset.
struct PanePrompt {
  std::string id;  // the pane's current prompt in Prompts
  // The permission its hooks last asked for, and when the agent moved on.
  std::string permTool, permSummary;
  int64_t permAt = 0, movedOn = 0;
  std::string lastDesk;  // the prompt that last ended "answered-desk"
  std::optional<AskCall> ask;
};

std::optional<std::vector<AskQuestion>> parseAsk(const Json& toolInput);
std::optional<std::vector<AskQuestion>> askFor(const std::optional<AskCall>& ask, const std::optional<Parsed>& p,
                                              int64_t now);
// One send-keys command's key arguments; "-l" makes the next one literal.
using Step = std::vector<std::string>;
// The steps of AskUserQuestion answers; none for a bad answer.
std::optional<std::vector<Step>> askKeys(const std::vector<AskQuestion>& qs, const std::vector<AskAnswer>& answers);
// The steps of an option-and-text answer; none for a bad answer.
std::optional<std::vector<Step>> answerKeys(std::optional<int> option, const std::optional<std::string>& text,
                                            const Prompt& p);
// Control characters out: all below U+0020 but "\n", DEL and U+0080-U+009F.
std::string cleanText(std::string_view s);

// A prompt the Watcher keeps (open or recently ended).
struct PromptState {
  Prompt p;
  std::string pane;
  bool ended = false;
  std::string reason;
  int64_t endedAt = 0;
  bool answering = false;  // keys are being typed
  std::string fingerprint;
  std::optional<Parsed> parsed;
  int64_t goneAt = 0;
  std::string answer;  // the answer key typed through the API
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

// What the prompts need of the pane table. Called with its lock held, but
// capture and captureSoon, which run the multiplexer and are called without it.
class PromptPanes {
 public:
  virtual ~PromptPanes() = default;
  virtual paneState* find(const std::string& pane) = 0;
  virtual bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) = 0;
  virtual Pane view(const paneState& ps, int64_t now) = 0;
  virtual void publish(paneState& ps) = 0;
  // The pane's visible screen; none when it could not be read.
  virtual std::optional<std::string> capture(const std::string& pane) = 0;
  // A capture of the pane in a task of its own, so its state follows the answer.
  virtual void captureSoon(const std::string& pane) = 0;
  virtual int64_t ms() const = 0;
};

// The prompts of every pane, by id: a pane's record names its current one.
// They share the pane table's lock (given); every operation but the answers,
// which take the lock themselves and type without it, runs with it held.
class Prompts {
 public:
  Prompts(std::mutex& lock, PromptPanes& panes, std::shared_ptr<mux::Runner> tmux, std::shared_ptr<Clock> clock,
          std::shared_ptr<Sink> sink);

  // The pane's current prompt, open or ended; null when it has none.
  PromptState* of(const paneState& ps);
  // The pane's prompt while it is open; null otherwise.
  const Prompt* open(const paneState& ps) const;
  // A new prompt for the question the screen shows; the pane waits on it.
  void show(paneState& ps, const Parsed& p);
  // The prompt answered at the desk comes back when the same question shows
  // again soon; false when it is another question.
  bool revive(paneState& ps, const Parsed& p);
  // The pane's open prompt ends for reason.
  void end(paneState& ps, const std::string& reason);
  // AskUserQuestion's questions, from its tool hooks.
  void noteAsk(paneState& ps, const std::string& event, const Json& data, int64_t now);
  // Ended prompts made before the time (Unix ms) are forgotten.
  void forget(int64_t before);

  // Answers: an option and text, or AskUserQuestion answers.
  Result<Json> answer(const std::string& id, std::optional<int> option, std::optional<std::string> text);
  Result<Json> answerSteps(const std::string& id, const std::vector<AskAnswer>& answers);

 private:
  Result<Json> carryOut(const std::string& id, const std::string& key,
                                const std::function<std::optional<std::vector<Step>>(const Prompt&)>& build,
                                std::chrono::milliseconds gap);
  // Types the steps into the pane, one send-keys command each; stops at the
  // first that fails.
  bool typeSteps(const std::string& pane, const std::vector<Step>& steps, std::chrono::milliseconds gap);

  std::mutex& mu_;
  PromptPanes& panes_;
  std::shared_ptr<mux::Runner> tmux_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Sink> sink_;
  std::map<std::string, PromptState> prompts_;
};

}  // namespace kelm::watch
