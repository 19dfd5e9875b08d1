#pragma once
// How the documents view runs a request: the machine's target first, and a
// target gone stale (a bare 401) asked afresh once.

#include <functional>
#include <optional>

#include "desktop/core/api.hpp"
#include "desktop/core/connector.hpp"

namespace varlith::docs {

// Only the status error itself: a 401 with the agent's own words is an answer.
inline bool is_bare_401(const core::Error& e) { return e.status == std::optional<std::uint16_t>(401) && !e.cause; }
template <class T>
bool is_bare_401(const core::Result<T>& r) {
  return !r && is_bare_401(r.error());
}
inline bool is_bare_401(const core::SaveAnswer& a) {
  auto* f = std::get_if<core::SaveFailed>(&a);
  return f && is_bare_401(f->error);
}

template <class R>
struct Failing;
template <class T>
struct Failing<core::Result<T>> {
  static core::Result<T> with(core::Error e) { return core::fail(std::move(e)); }
};
template <>
struct Failing<core::SaveAnswer> {
  static core::SaveAnswer with(core::Error e) { return core::SaveFailed{std::move(e)}; }
};

template <class R>
using RequestMaker = std::function<core::Task<R>(core::ApiTarget)>;

// The maker may run twice, so it must clone what it sends on each call.
template <class R>
core::Task<R> docs_job(core::Connector connector, RequestMaker<R> make) {
  auto target = co_await core::connect_target(connector, false);
  if (!target) co_return Failing<R>::with(target.error());
  auto first = co_await make(*target);
  if (!is_bare_401(first)) co_return first;
  auto fresh = co_await core::connect_target(connector, true);
  if (!fresh) co_return Failing<R>::with(fresh.error());
  co_return co_await make(*fresh);
}

}  // namespace varlith::docs
