/*
 * Carries argument lists to tmux under one set of rules, whichever way they travel. A command is
 * split first when it types a long literal text, each piece is then escaped, and the pieces are
 * sent in order through a process (Exec) or the backend's shared listing (OnServer). RunnerFor and
 * PanesFor pick what fits a given multiplexer.
 */
#include "kelm/mux/runner.hpp"

#include <algorithm>
#include <chrono>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/connect_gate.hpp"
#include "kelm/mux/formats.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

namespace {
constexpr std::chrono::milliseconds kLimit{5000};
// tmux refuses a command whose arguments pass about 16 KiB.
constexpr std::size_t kChunk = 4096;
}

// "ls;" becomes "ls\;". A lone ";" is escaped too, so callers of a runner cannot chain two
// commands in one list.
std::vector<std::string> escapeArgs(std::vector<std::string> args) {
  for (auto& a : args)
    if (!a.empty() && a.back() == ';') a.insert(a.size() - 1, "\\");
  return args;
}

// Splits only when -l stands before "--" and exactly one argument follows it. With chunk 4,
// "abcéd" (é takes two bytes) gives "abc" and "éd". A piece keeps at least one byte, so the loop
// moves on even in malformed UTF-8.
std::vector<std::vector<std::string>> splitLiteral(const std::vector<std::string>& args, std::size_t chunk) {
  auto dd = std::find(args.begin(), args.end(), "--");
  bool literal = !args.empty() && args[0] == "send-keys" && std::find(args.begin(), dd, "-l") != dd &&
                 dd != args.end() && dd + 2 == args.end();
  if (!literal || args.back().size() <= chunk) return {args};
  std::vector<std::vector<std::string>> out;
  const std::string& text = args.back();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + chunk);
    // Cut between characters, never inside one.
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::vector<std::string> part(args.begin(), args.end() - 1);
    part.push_back(text.substr(at, end - at));
    out.push_back(std::move(part));
    at = end;
  }
  return out;
}

namespace {
template <typename Once>
Result<std::string> inParts(const std::vector<std::string>& args, const Once& once) {
  auto parts = splitLiteral(args, kChunk);
  if (parts.size() == 1) return once(escapeArgs(args));
  std::string out;
  for (auto& p : parts) {
    // Escaped after the split, because a cut may leave a ";" at the end of a middle piece. The
    // first failure ends the run, with the earlier pieces already typed.
    auto r = once(escapeArgs(std::move(p)));
    if (!r) return r;
    out += *r;
  }
  return out;
}
}  // namespace

Result<std::string> Exec::Run(const Ctx& ctx, const std::vector<std::string>& args) const {
  return inParts(args, [&](const std::vector<std::string>& a) { return once(ctx, a); });
}

Result<std::string> OnServer::Run(const Ctx& ctx, const std::vector<std::string>& args) const {
  return inParts(args, [&](const std::vector<std::string>& a) { return t_->Listing().run(ctx, a); });
}

Result<std::string> NoRunner::Run(const Ctx&, const std::vector<std::string>&) const { return fail("no tmux"); }

std::shared_ptr<Runner> RunnerFor(const std::shared_ptr<const Multiplexer>& m) {
  // Goes by ID, not by type: a Tmux object that runs psmux gets a NoRunner as well.
  if (!m || m->ID() != "tmux") return std::make_shared<NoRunner>();
  if (auto t = std::dynamic_pointer_cast<const Tmux>(m)) return std::make_shared<OnServer>(std::move(t));
  return std::make_shared<Exec>(m->Command());
}

SharedPanes PanesFor(const std::shared_ptr<const Multiplexer>& m) {
  auto t = std::dynamic_pointer_cast<const Tmux>(m);
  if (!t || m->ID() != "tmux") return {};
  // The lambda holds its own reference, so the backend lives as long as the listing function does.
  return [t](const Ctx& c, const std::string& format, std::chrono::milliseconds fresh) {
    return t->Listing().panes(c, format, fresh);
  };
}

Result<std::string> Exec::once(const Ctx& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = Prefix;
  auto literal = literalArgs(args);
  argv.insert(argv.end(), literal.begin(), literal.end());
  // Declared outside the if so that the hold lasts until the command has returned.
  ConnectGate::Hold change;
  if (ConnectGate::Changes(args))
    change = ConnectGate::Get().Changing(std::clamp(ctx.bound(kLimit), std::chrono::milliseconds(0), ConnectGate::kLimit));
  return internal::answer(args, internal::runEnv(ctx, kLimit, Env, Bin, argv));
}

}  // namespace kelm::mux
