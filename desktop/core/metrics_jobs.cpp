/*
 * Reads a machine's metrics, then its version and, if that reports ptys, its health, one request
 * after another.
 */
#include "desktop/core/metrics_jobs.hpp"

namespace varlith::core {

Task<Result<MetricsRead>> read_metrics_job(Connector c) {
  auto target = co_await connect_target(c, false);
  if (!target) co_return fail(target.error());
  auto answer = co_await get_metrics(*target);
  // Only a 401 is retried, and only once; a second failure stays in answer and is returned below.
  if (!answer && answer.error().status == 401) {
    auto fresh = co_await connect_target(c, true);
    if (!fresh) co_return fail(fresh.error());
    answer = co_await get_metrics(*fresh);
  }
  std::optional<ptys::Ptys> pty_info;
  auto version = co_await get_version(*target);
  if (version && version->ptys > 0) {
    auto health = co_await get_health(*target);
    if (health) pty_info = std::move(health->ptys);
  }
  if (!answer) co_return fail(answer.error());
  auto& samples = answer->samples;
  // The excess goes from the front, where the oldest samples are: 10,500 samples lose their first
  // 500.
  if (samples.size() > kMaxMetricsSamples)
    samples.erase(samples.begin(), samples.end() - std::ptrdiff_t(kMaxMetricsSamples));
  co_return MetricsRead{std::move(*answer), std::move(pty_info)};
}

}  // namespace varlith::core
