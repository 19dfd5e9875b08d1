/*
 * Starts a program with the fixed environment and a time limit, and sorts its end into output,
 * timeout or failed exit. ExecRunner::Run gives one Output for each of these, and the two line
 * helpers at the end pick what a caller shows from a Failure.
 */
#include "kelm/actions/runner.hpp"

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess_stop.hpp"

namespace kelm::actions {

const std::vector<std::pair<std::string, std::string>> kFixedEnv = {
    {"GH_PROMPT_DISABLED", "1"}, {"GH_NO_UPDATE_NOTIFIER", "1"}, {"GH_SPINNER_DISABLED", "1"},
    {"NO_COLOR", "1"},           {"CLICOLOR", "0"},              {"GH_PAGER", "cat"},
    {"PAGER", "cat"},            {"GIT_TERMINAL_PROMPT", "0"},   {"GIT_OPTIONAL_LOCKS", "0"},
};

std::string ExitError::message() const {
  if (!Stderr.empty()) return Stderr;
  return "exit status " + std::to_string(Code);
}

// err_ is declared before exit_ and so is initialised first: the message is read before x is moved
// from.
Failure::Failure(ExitError x) : err_(x.message()), exit_(std::move(x)) {}

const Error& TimedOut() {
  static const Error e = Error::sentinel("timed out");
  return e;
}

Output ExecRunner::Run(const mux::Ctx& ctx, const std::string& dir, const std::string& name, std::size_t max,
                       const std::vector<std::string>& args) {
  // The context can shorten the limit; with nothing left, no program is started.
  auto limit = ctx.bound(Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(20000));
  if (limit.count() <= 0) return {{}, Failure(TimedOut())};
  RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(name);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  for (const auto& [k, v] : kFixedEnv) o.env[k] = v;
  o.timeout = limit;
  o.max_output = max;
  auto r = kelm::run(o, ctx.stop());
  if (!r) return {{}, Failure(r.error())};
  // Asked before the exit status, so a program stopped at the deadline is not reported as failing
  // by itself. Its output is dropped.
  if (r->timed_out || ctx.done()) return {{}, Failure(TimedOut())};
  if (r->exit_code == 0) return {std::move(r->out), std::nullopt};
  ExitError x;
  // A signal leaves no exit status of its own, hence -1.
  x.Code = r->signal ? -1 : r->exit_code;
  x.Stderr = std::string(trim(r->err));
  return {std::move(r->out), Failure(std::move(x))};
}

std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::string errLine(const Failure& f) {
  if (const ExitError* x = f.exit()) {
    if (auto l = firstLine(x->Stderr); !l.empty()) return l;
  }
  return firstLine(f.message());
}

}  // namespace kelm::actions
