#include "kelm/mux/runner.hpp"

#include <algorithm>
#include <chrono>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

namespace {
constexpr std::chrono::milliseconds kLimit{5000};
// tmux refuses a command whose arguments pass about 16 KiB.
constexpr std::size_t kChunk = 4096;
}

std::vector<std::string> escapeArgs(std::vector<std::string> args) {
  for (auto& a : args)
    if (!a.empty() && a.back() == ';') a.insert(a.size() - 1, "\\");
  return args;
}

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

Result<std::string> NoRunner::Run(const Ctx&, const std::vector<std::string>&) const { return fail("no tmux"); }

std::shared_ptr<Runner> RunnerFor(const Multiplexer& m) {
  if (m.ID() != "tmux") return std::make_shared<NoRunner>();
  std::vector<std::string> prefix;
  if (const auto* t = as<Tmux>(m); t && !t->SocketName().empty()) prefix = {"-L", t->SocketName()};
  return std::make_shared<Exec>(m.Command(), std::move(prefix));
}

Result<std::string> Exec::Run(const Ctx& ctx, const std::vector<std::string>& args) const {
  auto parts = splitLiteral(args, kChunk);
  if (parts.size() == 1) return once(ctx, escapeArgs(args));
  std::string out;
  for (auto& p : parts) {
    auto r = once(ctx, escapeArgs(std::move(p)));
    if (!r) return r;
    out += *r;
  }
  return out;
}

Result<std::string> Exec::once(const Ctx& ctx, const std::vector<std::string>& args) const {
  auto limit = ctx.bound(kLimit);
  if (limit.count() <= 0) return fail(ctx.stop().stop_requested() ? "context canceled" : "context deadline exceeded");
  RunOptions o;
  o.argv.push_back(Bin);
  o.argv.insert(o.argv.end(), Prefix.begin(), Prefix.end());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = limit;
  if (!Env.empty()) {
    o.clear_env = true;
    for (const auto& kv : Env)
      if (auto eq = kv.find('='); eq != std::string::npos) o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto r = kelm::run(o);
  if (!r) return fail(r.error());
  if (r->ok()) return std::move(r->out);
  std::string_view err = trim(r->err);
  if (!r->timed_out && r->exit_code > 0 && !err.empty()) {
    std::string what;
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) what += (i ? " " : "") + args[i];
    return fail(what + ": " + std::string(err));
  }
  return fail(status_text(*r));
}

}  // namespace kelm::mux
