#pragma once
// What the documents view's operation files share: its requests with the
// view's connector, the list read again after a change, and the source
// editors the panes keep. Only this folder's sources include it.

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

namespace ev = kit::input_event;
using core::docs::Doc;
using core::docs::DocMeta;

}  // namespace varlith::docs

namespace varlith::docs::internal {

core::Error stopped();

// Runs the request with the view's connector and its one retry; the answer
// step runs on the UI thread while the view lives, with "stopped" when the
// job ended without answering.
template <class R, class Make, class Then>
void docs_request(DocsView& v, Cx& cx, Make make, Then then) {
  if (!v.host.services || !v.connector) return;
  auto shared = std::make_shared<Then>(std::move(then));
  api::run_job_or_dropped(
      *v.host.services, cx.app(), cx.weak_entity(), docs_job<R>(v.connector, RequestMaker<R>(std::move(make))),
      [shared](DocsView& self, R r, Cx& c) { (*shared)(self, std::move(r), c); },
      [shared](DocsView& self, Cx& c) { (*shared)(self, Failing<R>::with(stopped()), c); });
}

// A job of its own, without the retry: the connector asked once.
template <class R, class Make, class Then>
void single_request(DocsView& v, Cx& cx, Make make, Then then) {
  if (!v.host.services || !v.connector) return;
  auto job = [](core::Connector c, Make m) -> core::Task<R> {
    auto target = co_await core::connect_target(c, false);
    if (!target) co_return Failing<R>::with(target.error());
    co_return co_await m(*target);
  };
  auto shared = std::make_shared<Then>(std::move(then));
  api::run_job_or_dropped(
      *v.host.services, cx.app(), cx.weak_entity(), job(v.connector, std::move(make)),
      [shared](DocsView& self, R r, Cx& c) { (*shared)(self, std::move(r), c); },
      [shared](DocsView& self, Cx& c) { (*shared)(self, Failing<R>::with(stopped()), c); });
}

// The change's own answer: a note on failure, then the list again.
template <class T>
auto then_reread(std::string failure) {
  return [failure = std::move(failure)](DocsView& v, core::Result<T> r, Cx& cx) {
    if (!r) v.list.note = failure + r.error().chain();
    reread_doc_list(v, cx);
  };
}

void drop_source_editors(DocsView& v, const std::string& id);
void fresh_pane_view(DocPane& p);
void refresh_source_editor(DocsView& v, std::uint64_t pane, Cx& cx);

}  // namespace varlith::docs::internal
