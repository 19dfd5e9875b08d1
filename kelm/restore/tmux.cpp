#include "kelm/restore/tmux.hpp"

#include <chrono>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::restore {

namespace {
constexpr std::chrono::milliseconds kLimit{5000};
}

Result<std::string> Exec::Run(const Ctx& ctx, const std::vector<std::string>& args) const {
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

}  // namespace kelm::restore
