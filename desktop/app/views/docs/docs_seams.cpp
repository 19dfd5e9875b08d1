/*
 * Registers three commands in the test driver's table that read, or write into, the documents view
 * of the active tab. Each command looks the view up afresh through `active_item` when it runs, so
 * it follows a change of tab, and it reports a miss by returning a message; an empty string means
 * it went through. The two reading commands build ordered JSON from the view's state and hand it
 * to `say`, while the writing one changes the text in the view and then drives the executor's
 * clock.
 */
#include "desktop/app/views/docs/docs_seams.hpp"

#include <nlohmann/json.hpp>

#include "desktop/app/views/docs/docs_view.hpp"

namespace varlith::docs {

namespace {

using nlohmann::ordered_json;

// Recurses down the splits: a leaf gives just its pane number, so an undivided view is {"pane":1}.
// A node that is not a leaf must own both children, as both are dereferenced here.
ordered_json tree_json(const DocPaneTree& t) {
  if (t.leaf) return {{"pane", t.pane}};
  return {{"split", t.id},
          {"direction", t.orientation == 0 ? "right" : "down"},
          {"ratio", t.ratio},
          {"first", tree_json(*t.first)},
          {"second", tree_json(*t.second)}};
}

// The variant's index picks the name, so the names must keep the order of SaveState's
// alternatives: index 4 gives "conflict".
std::string state_name(const SaveState& s) {
  static constexpr const char* names[] = {"clean", "edited", "saving", "saved", "conflict", "failed"};
  return names[s.index()];
}

// Optional values that are unset are written as null instead of being left out, so a test can
// compare them with nullptr. Pane numbers become string keys: pane 1 is found under "1".
ordered_json state_of(const DocsView& v, ui::App& app) {
  ordered_json ids = ordered_json::array();
  for (auto& d : v.list.docs) ids.push_back(d.id);
  ordered_json found = nullptr;
  if (v.found) found = ordered_json::array({v.found->first, v.found->second});
  ordered_json naming = nullptr;
  if (v.naming)
    naming = {{"kind", int(v.naming->kind)}, {"text", v.naming->text}, {"input", v.naming->input.read(app).text()}};
  ordered_json panes = ordered_json::object();
  for (auto& [id, p] : v.panes)
    panes[std::to_string(id)] = {{"doc", p.doc ? ordered_json(*p.doc) : ordered_json(nullptr)}, {"mode", int(p.mode)}};
  ordered_json loaded = ordered_json::object();
  for (auto& [id, d] : v.list.loaded_docs)
    loaded[id] = {{"version", d.meta.version}, {"base", d.base_version}, {"state", state_name(d.state)}, {"edits", d.edits}};
  return {{"level", v.level},
          {"loaded", v.list.loaded},
          {"docs", ids},
          {"folders", v.list.folders ? ordered_json(*v.list.folders) : ordered_json(nullptr)},
          {"note", v.list.note ? ordered_json(*v.list.note) : ordered_json(nullptr)},
          {"found", found},
          {"selected_folder", v.selected_folder},
          {"naming", naming},
          {"focused", v.focused},
          {"panes", panes},
          {"tree", tree_json(v.tree)},
          {"loaded_docs", loaded},
          {"filter", filter_text(v, app)}};
}

}  // namespace

void add_docs_seams(ui::test::CommandTable& table, ui::App& app, std::function<workspace::api::ItemHandle()> active_item,
                    std::function<void(const std::string&)> say) {
  // `app` is held by reference and must outlive the table; the two functions are copied into the
  // command.
  table.add("docs", "", 0, 0, [&app, active_item, say](const ui::test::CommandLine&) -> std::string {
    auto view = docs_view_of(active_item());
    if (!view) return "no documents tab";
    say(ordered_json{{"docs", state_of(view->read(app), app)}}.dump());
    return {};
  });
  table.add("doc", "ID", 1, 1, [&app, active_item, say](const ui::test::CommandLine& line) -> std::string {
    auto view = docs_view_of(active_item());
    if (!view) return "no documents tab";
    const LoadedDoc* d = loaded_doc(view->read(app), line.arg(0));
    if (!d) return "no such document loaded";
    // Stays null in every state but a conflict, where it is the version of the other copy.
    ordered_json theirs = nullptr;
    if (auto* c = std::get_if<save_state::Conflict>(&d->state)) theirs = c->theirs.version;
    say(ordered_json{{"doc",
                      {{"id", d->meta.id},
                       {"text", d->text},
                       {"state", state_name(d->state)},
                       {"version", d->meta.version},
                       {"base", d->base_version},
                       {"edits", d->edits},
                       {"theirs", theirs}}}}
            .dump());
    return {};
  });
  // What the edit starts (a save) is not waited for, so that a test can act
  // while a save is on its way; every other command waits for the jobs.
  table.add("doc-edit", "ID MS TEXT", 3, ui::test::kAnyCount, [&app, active_item](const ui::test::CommandLine& line) -> std::string {
    auto view = docs_view_of(active_item());
    if (!view) return "no documents tab";
    const std::string id = line.arg(0);
    const LoadedDoc* d = loaded_doc(view->read(app), id);
    if (!d) return "no such document loaded";
    // Looked up before the text is changed, so a view without an executor is left as it was.
    ui::Executor* exec = view->read(app).host.exec;
    if (!exec) return "no executor";
    // The text keeps its leading spaces: `doc-edit ID 1000  one`, with two spaces before the word,
    // turns "# Alpha\n" into "# Alpha\n one". It is built before the update, which may change the
    // entry `d` points to.
    std::string text = d->text + line.after_word(2);
    view->update(app, [&](DocsView& v, Cx& cx) { set_document_text(v, id, std::move(text), std::nullopt, cx); });
    exec->advance(std::chrono::milliseconds(std::stoll(line.arg(1))));
    exec->run_until_idle();
    return {};
  });
}

}  // namespace varlith::docs
