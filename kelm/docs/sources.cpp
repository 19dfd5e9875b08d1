/*
 * Turns what other services hold into what documents need: a gate's JSON into a NewDoc, and the
 * file service into a callback that fits ServiceOptions::ReadFile. Failures are returned as
 * values, in the callback as a status with a JSON body to relay.
 */
#include "kelm/docs/sources.hpp"

#include <chrono>

#include "kelm/base/format.hpp"
#include "kelm/files/files.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/watch/gates.hpp"

namespace kelm::docs {

Result<NewDoc> DecisionFrom(const Json& gate) {
  auto g = watch::gateFromJSON(gate);
  if (!g) return fail("not a gate");
  auto [name, text] = watch::Note(*g);
  NewDoc d;
  // Trimming only tests for a blank title; any other is kept with its blanks.
  d.title = std::string(trim(g->title)).empty() ? "Decision" : g->title;
  d.content = text;
  d.name = name;
  d.source = "critic";
  d.folder = "critic";
  d.session = g->session;
  d.window = g->window;
  d.windowName = g->windowName;
  d.pane = g->paneIndex;
  d.paneId = g->pane;
  d.agent = g->agent;
  return d;
}

std::function<FileRead(const std::string& pane, const std::string& path)> FilesReader(
    std::shared_ptr<files::Service> fileService) {
  // The lambda holds its own shared pointer, so the file service lives as long as the callback.
  return [fileService](const std::string& pane, const std::string& path) {
    FileRead out;
    if (!fileService || !fileService->Serves()) {
      out.status = 404;
      out.error = Json{{"error", "this multiplexer has no panes"}};
      return out;
    }
    // The deadline is a point in time, so it is worked out anew on each call.
    auto r = fileService->ReadFor(files::Deadline::clock::now() + std::chrono::seconds(10), pane, path);
    if (!r) {
      out.status = httpd::statusOf(r.error().kind());
      out.error = Json{{"error", r.error().message()}};
      if (!r.error().reason().empty()) out.error["reason"] = r.error().reason();
    } else if (r->kind != "text") {
      out.status = 400;
      out.error = Json{{"error", "not text"}, {"reason", "not-a-document"}};
    } else if (r->truncated) {
      out.status = 413;
      out.error = Json{{"error", "larger than 1 MB"}};
    } else {
      // The order follows File's fields: the path becomes Origin.
      out.file = File{r->content, r->path, r->name};
    }
    return out;
  };
}

}  // namespace kelm::docs
