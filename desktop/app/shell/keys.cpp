/*
 * Registers the application's key bindings through five functions, each of which fills a vector of
 * specs and hands it to the one local add(). A spec is a chord, an action and a context string; an
 * empty context ties the chord to no named view, while texts such as "Terminal" or "Compose >
 * Input" do. Chords and contexts are plain strings read at run time, so a typo compiles and only
 * shows when its batch is added. The functions share nothing but the app's keymap, and the vault
 * one also loads a list and installs a listener.
 */
#include "desktop/app/shell/keys.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/markdown.hpp"

namespace varlith {

namespace {
// Takes the batch by value so that callers can move their vector in and it can be moved on to the
// keymap. A refused batch ends in panic() with the keymap's message, so callers have no result to
// check.
void add(ui::App& app, std::vector<ui::KeyBindingSpec> batch) {
  // The texts are the program's own: a failure is a programming error.
  if (auto r = app.keymap().add(std::move(batch)); !r) panic("a key binding does not parse: " + r.error().message());
}
}  // namespace

// Fills one batch and adds it with a single call at the end, so nothing reaches the keymap until
// the whole table is built. Several chords stand here twice, once with an empty context and once
// with a named one; changing a chord means looking for its twin as well.
void bind_keys(ui::App& app) {
  std::vector<ui::KeyBindingSpec> b;
  // The figure matches the rows pushed below and only spares regrowth: a row more than this costs
  // a reallocation, not a binding.
  b.reserve(78);
  b.push_back({"ctrl-shift-d", workspace::SplitRight::boxed(), ""});
  b.push_back({"ctrl-shift-e", workspace::SplitDown::boxed(), ""});
  b.push_back({"ctrl-shift-]", workspace::NextPane::boxed(), ""});
  b.push_back({"ctrl-shift-[", workspace::PrevPane::boxed(), ""});
  b.push_back({"ctrl-alt-left", workspace::PaneLeft::boxed(), ""});
  b.push_back({"ctrl-alt-right", workspace::PaneRight::boxed(), ""});
  b.push_back({"ctrl-alt-up", workspace::PaneUp::boxed(), ""});
  b.push_back({"ctrl-alt-down", workspace::PaneDown::boxed(), ""});
  b.push_back({"ctrl-shift-alt-left", workspace::ResizeLeft::boxed(), ""});
  b.push_back({"ctrl-shift-alt-right", workspace::ResizeRight::boxed(), ""});
  b.push_back({"ctrl-shift-alt-up", workspace::ResizeUp::boxed(), ""});
  b.push_back({"ctrl-shift-alt-down", workspace::ResizeDown::boxed(), ""});
  b.push_back({"ctrl-shift-z", workspace::Zoom::boxed(), ""});
  b.push_back({"ctrl-alt-w", workspace::ClosePane::boxed(), ""});
  b.push_back({"ctrl-shift-t", workspace::NewWindow::boxed(), ""});
  b.push_back({"ctrl-pagedown", workspace::NextWindow::boxed(), ""});
  b.push_back({"ctrl-pageup", workspace::PrevWindow::boxed(), ""});
  // boxed() takes no argument here, so the digit lives in the action's type: one more target needs
  // a new action as well as a new row.
  b.push_back({"alt-1", workspace::Goto1::boxed(), ""});
  b.push_back({"alt-2", workspace::Goto2::boxed(), ""});
  b.push_back({"alt-3", workspace::Goto3::boxed(), ""});
  b.push_back({"alt-4", workspace::Goto4::boxed(), ""});
  b.push_back({"alt-5", workspace::Goto5::boxed(), ""});
  b.push_back({"alt-6", workspace::Goto6::boxed(), ""});
  b.push_back({"alt-7", workspace::Goto7::boxed(), ""});
  b.push_back({"alt-8", workspace::Goto8::boxed(), ""});
  b.push_back({"alt-9", workspace::Goto9::boxed(), ""});
  b.push_back({"ctrl-tab", workspace::NextTab::boxed(), ""});
  b.push_back({"ctrl-shift-tab", workspace::PrevTab::boxed(), ""});
  b.push_back({"ctrl-shift-pageup", workspace::MoveTabLeft::boxed(), ""});
  b.push_back({"ctrl-shift-pagedown", workspace::MoveTabRight::boxed(), ""});
  b.push_back({"ctrl-alt-shift-t", workspace::ReopenTab::boxed(), ""});
  b.push_back({"ctrl-shift-n", workspace::NewSession::boxed(), ""});
  b.push_back({"ctrl-alt-shift-n", workspace::NewShell::boxed(), ""});
  b.push_back({"ctrl-shift-x", workspace::CloseTab::boxed(), ""});
  b.push_back({"ctrl-shift-w", workspace::CloseWindow::boxed(), ""});
  b.push_back({"ctrl-shift-c", terminal::Copy::boxed(), "Terminal"});
  b.push_back({"ctrl-shift-v", terminal::Paste::boxed(), "Terminal"});
  // Plain tab and shift-tab are bound for "Terminal" alone; with an empty context they would claim
  // the key outside it too.
  b.push_back({"tab", terminal::SendTab::boxed(), "Terminal"});
  b.push_back({"shift-tab", terminal::SendBackTab::boxed(), "Terminal"});
  b.push_back({"ctrl-shift-f", terminal::Find::boxed(), "Terminal"});
  b.push_back({"f3", terminal::FindNext::boxed(), "Terminal"});
  b.push_back({"shift-f3", terminal::FindPrev::boxed(), "Terminal"});
  b.push_back({"ctrl-shift-l", terminal::ClearBuffer::boxed(), "Terminal"});
  b.push_back({"ctrl-shift-a", terminal::SelectAll::boxed(), "Terminal"});
  b.push_back({"shift-pageup", terminal::ScrollPageUp::boxed(), "Terminal"});
  b.push_back({"shift-pagedown", terminal::ScrollPageDown::boxed(), "Terminal"});
  // The C++ escape stands for one backslash, so the chord's key is a single character.
  b.push_back({"ctrl-alt-\\", workspace::SplitViewRight::boxed(), ""});
  // Hyphens separate the parts of a chord and the last one is the key itself, so the doubled
  // hyphen is not a slip. The font and graph rows below use the same form.
  b.push_back({"ctrl-alt--", workspace::SplitViewDown::boxed(), ""});
  b.push_back({"ctrl-alt-=", workspace::EqualizeViews::boxed(), ""});
  b.push_back({"ctrl-alt-]", workspace::NextView::boxed(), ""});
  b.push_back({"ctrl-alt-[", workspace::PrevView::boxed(), ""});
  b.push_back({"ctrl-shift-=", workspace::FontBigger::boxed(), ""});
  b.push_back({"ctrl-shift--", workspace::FontSmaller::boxed(), ""});
  b.push_back({"ctrl-shift-0", workspace::FontReset::boxed(), ""});
  b.push_back({"f11", workspace::FullScreen::boxed(), ""});
  b.push_back({"ctrl-alt-shift-j", workspace::ToggleChat::boxed(), ""});
  b.push_back({"ctrl-shift-k", workspace::Compose::boxed(), ""});
  b.push_back({"ctrl-alt-shift-g", workspace::ShowAgentGraph::boxed(), ""});
  b.push_back({"ctrl-alt-shift-c", workspace::ShowChanges::boxed(), ""});
  // These differ from the three font chords above by the missing shift, so the two sets share no
  // chord.
  b.push_back({"ctrl-=", graph::ZoomIn::boxed(), "Graph"});
  b.push_back({"ctrl--", graph::ZoomOut::boxed(), "Graph"});
  b.push_back({"ctrl-0", graph::FitView::boxed(), "Graph"});
  // The same chord as NewSession above, told apart by the context alone; ctrl-shift-w is paired
  // with CloseWindow in the same way.
  b.push_back({"ctrl-shift-n", vault_view::NewNote::boxed(), "Vault"});
  b.push_back({"ctrl-shift-o", vault_view::QuickOpen::boxed(), "Vault"});
  b.push_back({"ctrl-shift-w", vault_view::CloseTab::boxed(), "Vault"});
  b.push_back({"ctrl-alt-e", vault_view::ToggleMode::boxed(), "Vault"});
  b.push_back({"ctrl-alt-f", vault_view::SearchVault::boxed(), "Vault"});
  b.push_back({"ctrl-alt-g", vault_view::ShowGraph::boxed(), "Vault"});
  b.push_back({"alt-left", vault_view::GoBack::boxed(), "Vault"});
  b.push_back({"alt-right", vault_view::GoForward::boxed(), "Vault"});
  b.push_back({"ctrl-shift-s", vault_view::SaveNow::boxed(), "Vault"});
  // The general twin of the Vault row for ctrl-shift-o, as the next row is for ctrl-shift-s. Here
  // the general row follows the named one, while for ctrl-shift-n it comes first.
  b.push_back({"ctrl-shift-o", workspace::OpenProject::boxed(), ""});
  b.push_back({"ctrl-shift-s", workspace::SaveProject::boxed(), ""});
  b.push_back({"ctrl-shift-b", workspace::ToggleSidebar::boxed(), ""});
  b.push_back({"ctrl-shift-u", workspace::ToggleMode::boxed(), ""});
  b.push_back({"ctrl-,", workspace::OpenSettings::boxed(), ""});
  b.push_back({"ctrl-shift-/", workspace::OpenShortcuts::boxed(), ""});
  b.push_back({"ctrl-shift-q", app::Quit::boxed(), ""});
  add(app, std::move(b));
}

// A batch of one, whose action is built by a call with an argument instead of boxed().
void bind_input_enter(ui::App& app) {
  std::vector<ui::KeyBindingSpec> b;
  b.push_back({"shift-enter", kit::input_enter(true), "Input"});
  add(app, std::move(b));
}

// All three rows need an Input inside Compose, so other inputs keep their own enter, escape and
// paste.
void bind_compose_keys(ui::App& app) {
  std::vector<ui::KeyBindingSpec> b;
  b.push_back({"secondary-enter", compose::ComposeSend::boxed(), "Compose > Input"});
  b.push_back({"escape", compose::ComposeCancel::boxed(), "Compose > Input"});
  b.push_back({"secondary-v", compose::ComposePaste::boxed(), "Compose > Input"});
  add(app, std::move(b));
}

// The first three chords also occur in bind_keys, under "Vault" or an empty context; here they are
// tied to "Docs".
void bind_docs_keys(ui::App& app) {
  std::vector<ui::KeyBindingSpec> b;
  b.push_back({"ctrl-alt-e", docs::ToggleDocMode::boxed(), "Docs"});
  b.push_back({"ctrl-alt-\\", docs::DocSplitRight::boxed(), "Docs"});
  b.push_back({"ctrl-alt--", docs::DocSplitDown::boxed(), "Docs"});
  // Focus on the view but not yet in a reader's text: the focused pane's reader.
  b.push_back({"ctrl-a", markdown::SelectAll::boxed(), "Docs"});
  // Unlike the rows above, this one asks for the input of a DocBlock, so escape commits only while
  // such a block is being edited.
  b.push_back({"escape", docs::CommitBlock::boxed(), "DocBlock > Input"});
  add(app, std::move(b));
}

// Does more than bind keys: the list is loaded first, then the listener is attached, then the
// batch is added. Calling it again would repeat all three.
void bind_vault_switcher_keys(ui::App& app) {
  load_vault_list(app);
  // The action carries the path to forget, which a fixed chord could not supply, so it gets a
  // listener and no row. The lambda captures nothing and uses the app it is handed.
  app.on_action<vault_view::ForgetVault>([](const vault_view::ForgetVault& a, ui::App& app) { forget_vault(a.path(), app); });
  std::vector<ui::KeyBindingSpec> b;
  b.push_back({"escape", vault_view::Dismiss::boxed(), "Switcher > Input"});
  // The same action as the row above for a second context, since one spec holds one context
  // string.
  b.push_back({"escape", vault_view::Dismiss::boxed(), "Title > Input"});
  b.push_back({"up", vault_view::PickUp::boxed(), "Switcher > Input"});
  b.push_back({"down", vault_view::PickDown::boxed(), "Switcher > Input"});
  add(app, std::move(b));
}

}  // namespace varlith
