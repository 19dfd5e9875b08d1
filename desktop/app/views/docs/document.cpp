#include "desktop/app/views/docs/document.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/links.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/core/files.hpp"
#include "desktop/kit/markdown.hpp"

namespace varlith {

namespace api = workspace::api;

namespace {

// The text a link has just read, or the file read again (a saved tab after
// a restart).
std::optional<std::string> document_text(const api::ItemArgs& args) {
  if (args.content) return args.content;
  auto checked = links::check_document_file(args.scope);
  if (auto* why = std::get_if<std::string>(&checked)) {
    log_warn(kTarget, fmt::format("document {} not opened: {}", args.scope, *why));
    return std::nullopt;
  }
  auto text = varlith::core::read_file(args.scope);
  if (!text) log_warn(kTarget, fmt::format("document {} not opened: it could not be read", args.scope));
  return text;
}

}  // namespace

void register_document_item(ui::App& app) {
  api::register_item_kind(app, "doc", [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    // The documents index (no path) and other machines' documents have no
    // page yet.
    if (args.scope.empty() || !args.local) return nullptr;
    auto text = document_text(args);
    if (!text) return nullptr;
    auto render = [id = "document-" + args.scope, text = std::move(*text)](ui::AppWindow& in) {
      return ui::div()
          .id("document-view")
          .w(ui::pct(100))
          .h(ui::pct(100))
          .flex_col()
          .overflow_scroll()
          .with([](ui::Style& s) { s.padding = {ui::rems(1.5f), ui::rems(2), ui::rems(1.5f), ui::rems(2)}; })
          .child(kit::markdown(id, text).selectable().render(in));
    };
    return api::make_item(a.focus_handle(), std::move(render));
  });
}

}  // namespace varlith
