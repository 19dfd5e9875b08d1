/*
 * Wraps the restore prompt's requests to kelm as tasks for RestoreFlow to run, and formats session
 * names for its log. Restore and decline differ in the action word alone, so both go through
 * answer_job.
 */
#include "desktop/app/features/restore/restore.hpp"

#include "desktop/app/shell/tips.hpp"

namespace varlith::restores {

namespace kc = varlith::core;
using namespace std::chrono_literals;

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i) out += ", ";
    out += "\"" + clean_label(names[i]) + "\"";
  }
  return out + "]";
}

// An error means the question failed; a success holding none means no snapshot waits. RestoreFlow
// goes on with the start in both cases, but logs the error.
kc::Task<kc::Result<std::optional<kc::PendingInfo>>> restore_check_job(kc::ApiTarget t, kc::version::Version v) {
  auto r = co_await kc::ask_pending_restore(std::move(t), std::move(v), 120s);
  if (!r) co_return kc::fail(r.error());
  co_return std::move(r->pending);
}

namespace {
kc::Task<kc::Result<kc::RestoreOutcome>> answer_job(kc::Task<kc::Result<kc::ApiTarget>> target, std::string action,
                                                   std::string id) {
  auto t = co_await std::move(target);
  // A target that could not be had ends the job here with its error, before any answer is posted.
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::post_restore(std::move(*t), std::move(action), std::move(id));
}
}  // namespace

kc::Task<kc::Result<kc::RestoreOutcome>> restore_job(kc::Task<kc::Result<kc::ApiTarget>> target, std::string id) {
  return answer_job(std::move(target), "restore", std::move(id));
}
kc::Task<kc::Result<kc::RestoreOutcome>> decline_job(kc::Task<kc::Result<kc::ApiTarget>> target, std::string id) {
  return answer_job(std::move(target), "decline", std::move(id));
}

kc::Task<kc::Result<void>> fresh_session_job(kc::ApiTarget t, std::string session) {
  return kc::create_session(std::move(t), std::move(session));
}

}  // namespace varlith::restores
