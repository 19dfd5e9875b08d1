#include <fstream>
#include <mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;

// The composer: what it holds, and the input method and clipboard that
// feed it.
void add_compose_seams(Seams& s) {
  namespace vcompose = varlith::compose;
  s.add("compose", "", 0, kAnyCount, [&s](const CommandLine&) -> std::string {
    auto e = s.workspace();
    if (!e) return "no workspace";
    ordered_json out = {{"open", false}};
    const Workspace& ws = e->read(s.app);
    if (ws.composer) {
      const vcompose::ComposeView& v = ws.composer->view.read(s.app);
      const std::string text = vcompose::draft_text(v, s.app);
      ordered_json attachments = ordered_json::array();
      for (auto& a : v.attachments) {
        namespace cst = vcompose::attachment_state;
        ordered_json one = {{"id", a.id}, {"name", a.name}};
        if (std::holds_alternative<cst::Uploading>(a.state)) one["state"] = "uploading";
        else if (auto* u = std::get_if<cst::Uploaded>(&a.state)) one["state"] = "uploaded", one["detail"] = u->path;
        else one["state"] = "failed", one["detail"] = std::get<cst::Failed>(a.state).text;
        attachments.push_back(std::move(one));
      }
      ordered_json picker = nullptr;
      if (v.doc_picker) {
        const std::string filter = v.doc_picker->filter.read(s.app).text();
        ordered_json docs = nullptr;
        if (v.doc_picker->docs) {
          docs = ordered_json::array();
          for (auto* d : vcompose::matching_docs(*v.doc_picker->docs, filter)) docs.push_back(d->id);
        }
        auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
        picker = {{"docs", docs}, {"message", opt(v.doc_picker->message)}, {"reading", opt(v.doc_picker->reading)},
                  {"filter", filter}};
      }
      out = {{"open", true},
             {"title", v.title},
             {"draft_key", v.draft_key},
             {"text", text},
             {"notice", v.notice ? ordered_json(*v.notice) : ordered_json(nullptr)},
             {"counts", vcompose::counts_text(text)},
             {"attachments", attachments},
             {"picker", picker}};
    }
    say({{"compose", out}});
    return {};
  });
  s.add("preedit", "TEXT", 0, kAnyCount, [&s](const CommandLine& l) -> std::string {
    ui::AppWindow* w = s.first_window();
    if (!w) return "no window";
    std::string text = l.after_word(0);
    w->on_ime_preedit(text, text.size());
    s.exec.run_until_idle();
    return {};
  });
  s.add("clipboard-put", "MIME FILE", 2, 2, [&s](const CommandLine& l) -> std::string {
    std::ifstream in(l.arg(1), std::ios::binary);
    if (!in) return "cannot read " + l.arg(1);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string& mime = l.arg(0);
    ui::ClipboardItem item;
    if (mime.starts_with("text/")) item.text = std::move(bytes);
    else if (mime.starts_with("image/")) item.picture = ui::ClipboardItem::Picture{mime.substr(6), std::move(bytes)};
    else return "a text/ or image/ type";
    s.platform.write_clipboard(ui::Selection::clipboard, {std::move(item)});
    return {};
  });
  // {"drafts":{KEY:TEXT}}: every draft the composer keeps.
  s.add("drafts", "", 0, 0, [](const CommandLine&) -> std::string {
    auto& store = load_compose_drafts();
    ordered_json drafts = ordered_json::object();
    {
      std::lock_guard l(store.lock);
      for (auto& [key, text] : store.drafts) drafts[key] = text;
    }
    say({{"drafts", drafts}});
    return {};
  });
}

}  // namespace varlith::workspace::seams
