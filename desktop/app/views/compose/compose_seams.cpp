/*
 * Registers text commands on the seams host and turns a composer's state into JSON for them. A
 * handler returns an empty string when it succeeds and a short message when it cannot act; what it
 * reads goes out separately through say. The composer command finds the open view through the host
 * and passes it to compose_json, which only reads. The input commands push text at the first
 * window or the platform's clipboard, and the drafts command copies the shared store under its
 * lock before reporting it.
 */
#include "desktop/app/views/compose/compose_seams.hpp"

#include <any>
#include <fstream>
#include <mutex>

#include "desktop/app/views/compose/drafts.hpp"

namespace varlith::compose {

using nlohmann::ordered_json;

ordered_json compose_json(const ComposeView& v, const ui::App& app) {
  // Read once, so that the text and the counts reported below describe the same draft.
  const std::string text = draft_text(v, app);
  ordered_json attachments = ordered_json::array();
  for (auto& a : v.attachments) {
    namespace cst = attachment_state;
    ordered_json one = {{"id", a.id}, {"name", a.name}};
    // The last branch takes whatever is neither uploading nor uploaded as failed. A further state
    // added to the variant would make std::get throw there, so it needs a branch of its own.
    if (std::holds_alternative<cst::Uploading>(a.state)) one["state"] = "uploading";
    else if (auto* u = std::get_if<cst::Uploaded>(&a.state)) one["state"] = "uploaded", one["detail"] = u->path;
    else one["state"] = "failed", one["detail"] = std::get<cst::Failed>(a.state).text;
    attachments.push_back(std::move(one));
  }
  ordered_json picker = nullptr;
  if (v.doc_picker) {
    const std::string filter = v.doc_picker->filter.read(app).text();
    // Stays null until the list has arrived; an empty array means it arrived and the filter
    // matches nothing.
    ordered_json docs = nullptr;
    if (v.doc_picker->docs) {
      docs = ordered_json::array();
      for (auto* d : matching_docs(*v.doc_picker->docs, filter)) docs.push_back(d->id);
    }
    auto opt = [](const std::optional<std::string>& o) { return o ? ordered_json(*o) : ordered_json(nullptr); };
    picker = {{"docs", docs}, {"message", opt(v.doc_picker->message)}, {"reading", opt(v.doc_picker->reading)},
              {"filter", filter}};
  }
  return {{"open", true},
         {"title", v.title},
         {"draft_key", v.draft_key},
         {"text", text},
         {"notice", v.notice ? ordered_json(*v.notice) : ordered_json(nullptr)},
         {"counts", counts_text(text)},
         {"attachments", attachments},
         {"picker", picker}};
}

// The composer: what it holds, and the input method and clipboard that
// feed it.
void add_compose_seams(api::seams::Host& s) {
  s.add("compose", "", 0, ui::test::kAnyCount, [&s](const ui::test::CommandLine&) -> std::string {
    if (!s.has_workspace()) return "no workspace";
    ordered_json out = {{"open", false}};
    std::any composer = s.composer();
    // The pointer form of any_cast gives null on an empty or differently typed value, so with no
    // composer the answer stays {"open": false}.
    if (auto* view = std::any_cast<ui::Entity<ComposeView>>(&composer)) out = compose_json(view->read(s.app), s.app);
    api::seams::say({{"compose", out}});
    return {};
  });
  s.add("preedit", "TEXT", 0, ui::test::kAnyCount, [&s](const ui::test::CommandLine& l) -> std::string {
    ui::AppWindow* w = s.first_window();
    if (!w) return "no window";
    std::string text = l.after_word(0);
    // The second argument is a byte length: 3 for "か", not 1.
    w->on_ime_preedit(text, text.size());
    s.exec.run_until_idle();
    return {};
  });
  s.add("clipboard-put", "MIME FILE", 2, 2, [&s](const ui::test::CommandLine& l) -> std::string {
    std::ifstream in(l.arg(1), std::ios::binary);
    if (!in) return "cannot read " + l.arg(1);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string& mime = l.arg(0);
    ui::ClipboardItem item;
    // An image's subtype is what follows the six characters of "image/", so image/png gives "png".
    // Any other type returns before the clipboard is touched.
    if (mime.starts_with("text/")) item.text = std::move(bytes);
    else if (mime.starts_with("image/")) item.picture = ui::ClipboardItem::Picture{mime.substr(6), std::move(bytes)};
    else return "a text/ or image/ type";
    s.platform.write_clipboard(ui::Selection::clipboard, {std::move(item)});
    return {};
  });
  // {"drafts":{KEY:TEXT}}: every draft the composer keeps.
  s.add("drafts", "", 0, 0, [](const ui::test::CommandLine&) -> std::string {
    auto& store = load_compose_drafts();
    ordered_json drafts = ordered_json::object();
    {
      // Held only while copying; the report is made after the lock is released.
      std::lock_guard l(store.lock);
      for (auto& [key, text] : store.drafts) drafts[key] = text;
    }
    api::seams::say({{"drafts", drafts}});
    return {};
  });
}


}  // namespace varlith::compose
