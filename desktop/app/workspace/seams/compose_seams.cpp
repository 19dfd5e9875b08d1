/*
 * Reports the composer's content and the stored drafts, and feeds the window input-method text and
 * clipboard items. The feeding commands go through the window and the platform clipboard rather
 * than to the composer, so whatever has the focus receives them. A returned text is an error;
 * results are said as JSON.
 */
#include <fstream>
#include <mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/views/compose/compose_seams.hpp"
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
    // Stands as the answer when the workspace has no composer.
    ordered_json out = {{"open", false}};
    const Workspace& ws = e->read(s.app);
    if (ws.composer) out = vcompose::compose_json(ws.composer->view.read(s.app), s.app);
    say({{"compose", out}});
    return {};
  });
  s.add("preedit", "TEXT", 0, kAnyCount, [&s](const CommandLine& l) -> std::string {
    ui::AppWindow* w = s.first_window();
    if (!w) return "no window";
    std::string text = l.after_word(0);
    // The second argument is the text's length in bytes, which puts the caret at its end.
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
    // The type picks the clipboard field. For a picture the six characters of "image/" are cut
    // off, so "image/png" is stored as "png".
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
      // Held only while the drafts are copied, and released before they are said.
      std::lock_guard l(store.lock);
      for (auto& [key, text] : store.drafts) drafts[key] = text;
    }
    say({{"drafts", drafts}});
    return {};
  });
}

}  // namespace varlith::workspace::seams
