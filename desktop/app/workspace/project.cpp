#include "desktop/app/workspace/project.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/runlog_label.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/core/orch_history.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
namespace fs = std::filesystem;
namespace flows = kc::flows;
namespace pj = kc::state::project;
using kc::Task;
using projects::absolute_text;
using projects::file_url;
using projects::last_name;
using projects::project_label_job;
using projects::unmappable;
using projects::valid_utf8;

namespace {

const model::ProjectCard& card_of(Workspace& ws, Cx& cx) { return ws.model.project_card.read(cx.app()); }

template <class S>
const S* card_as(Workspace& ws, Cx& cx) {
  const auto& c = card_of(ws, cx);
  return c.card ? std::get_if<S>(&*c.card) : nullptr;
}

std::optional<flows::ProjectKelm> project_kelm(Cx& cx) {
  auto k = projects_snapshot(cx.app());
  if (!k) return std::nullopt;
  return flows::ProjectKelm{k->program, k->path_text};
}

std::string note_or_empty(Cx& cx) { return project_files_note(cx.app()).value_or(""); }

void with_label(Workspace& ws, const std::string& run, std::function<void(Workspace&, std::string, Cx&)> then,
                Cx& cx) {
  run_job_or_dropped(
      ws, cx, project_label_job(run),
      [then](Workspace& w, std::string label, Cx& c) { then(w, clean_label(label), c); },
      [then, run](Workspace& w, Cx& c) { then(w, run, c); });
}

// A picker answer: the first path, none for a cancel; a failure goes to
// `failed` (given why), else it is shown.
using Picked = std::function<void(Workspace&, std::string, Cx&)>;
void on_pick(Workspace& ws, ui::PickResult r, const Picked& then, const Picked& failed, Cx& cx) {
  if (!r) {
    if (failed) failed(ws, r.error().message(), cx);
    else show_project_notice(ws, "No file chooser", r.error().message(), cx);
    return;
  }
  if (!*r || (*r)->empty()) return;
  then(ws, (**r)[0], cx);
}
std::function<void(ui::PickResult)> pick_answer(Workspace& ws, Cx& cx, Picked then, Picked failed = {}) {
  ui::Poster poster = ws.exec->poster();
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  return [poster, weak, app, then = std::move(then), failed = std::move(failed)](ui::PickResult r) mutable {
    poster.post([weak, app, then, failed, r = std::move(r)]() mutable {
      weak.update(*app, [&](Workspace& w, Cx& c) { on_pick(w, std::move(r), then, failed, c); });
    });
  };
}

void ask_folders(Workspace& ws, ps::Folders f, Cx& cx) {
  if (auto why = unmappable(f.missing)) {
    show_project_notice(ws, fmt::format("Could not open “{}”", clean_label(f.label)), *why, cx);
    return;
  }
  set_project_card(ws, std::move(f), cx);
}

void save_result_step(Workspace& ws, const SaveRequest& rq, pj::ProjectAnswer<pj::Saved> answer, Cx& cx) {
  const std::string& label = rq.label;
  std::optional<std::string> failure;
  if (std::holds_alternative<pj::FoldersMissing>(answer)) failure = "kelm asked for folders while saving";
  if (auto* f = std::get_if<pj::Failed>(&answer)) {
    if (rq.close_after && f->text.find("is archived already") != std::string::npos) {
      frame_of(ws).archived_runs.insert(rq.run);
      clear_project_card(ws, cx);
      preview_close(ws, rq.close_after->machine, rq.close_after->session,
                    fmt::format("“{}” was archived already.", label), cx);
      return;
    }
    failure = clean_label(f->text);
  }
  if (failure) {
    std::string title = rq.close_after ? fmt::format("“{}” was not archived, so the session stays open", label)
                        : rq.archive   ? fmt::format("Could not archive “{}”", label)
                                       : fmt::format("Could not save “{}”", label);
    show_project_notice(ws, std::move(title), *failure, cx);
    return;
  }
  auto& saved = std::get<pj::Saved>(answer);
  if (saved.archived) frame_of(ws).archived_runs.insert(rq.run);
  if (!rq.close_after) {
    set_project_card(ws, ps::Saved{std::move(saved), rq.note}, cx);
    return;
  }
  clear_project_card(ws, cx);
  preview_close(ws, rq.close_after->machine, rq.close_after->session,
                fmt::format("“{}” is saved to {} ({}) and archived.", label, kc::tilde_path(clean_label(saved.file)),
                            saved_size_text(saved.bytes)),
                cx);
}

void opened_step(Workspace& ws, const std::string& file, const std::string& label,
                 const std::vector<std::pair<std::string, std::string>>& chosen, pj::ProjectAnswer<pj::Opened> answer,
                 Cx& cx) {
  if (auto* m = std::get_if<pj::FoldersMissing>(&answer)) {
    ask_folders(ws, ps::Folders{file, label, std::move(m->missing), chosen, std::nullopt}, cx);
    return;
  }
  if (auto* f = std::get_if<pj::Failed>(&answer)) {
    show_project_notice(ws, fmt::format("Could not open “{}”", clean_label(label)), clean_label(f->text), cx);
    return;
  }
  auto& opened = std::get<pj::Opened>(answer);
  refresh_local_machine(ws, cx);
  if (auto session = flows::project_focus_session(opened.members); session && kelm_session_name(*session))
    focus_session(ws, LocalTarget{}, *session, cx);
  set_project_card(ws, ps::Opened{std::move(opened)}, cx);
}

void folder_chosen_step(Workspace& ws, std::uint64_t serial, const std::string& dir, const std::string& folder,
                        Cx& cx) {
  const auto& c = card_of(ws, cx);
  auto* f = c.card ? std::get_if<ps::Folders>(&*c.card) : nullptr;
  if (!f || c.serial != serial) return;
  ps::Folders next = *f;
  if (!valid_utf8(folder)) {
    next.refusal = "That folder's name is not UTF-8 text; choose another.";
    set_project_card(ws, std::move(next), cx);
    return;
  }
  next.refusal.reset();
  next.chosen.emplace_back(dir, absolute_text(folder));
  std::erase_if(next.missing, [&](const pj::Missing& m) { return m.dir == dir; });
  if (next.missing.empty()) {
    clear_project_card(ws, cx);
    open_project_file(ws, next.file, next.label, next.chosen, cx);
    return;
  }
  set_project_card(ws, std::move(next), cx);
}

void save_to_path(Workspace& ws, std::uint64_t serial, std::string path, Cx& cx) {
  const auto& c = card_of(ws, cx);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  if (!confirm || c.serial != serial) return;
  // kelm adds the extension itself and writes over what is there: the
  // name it will write is the one asked about.
  if (!path.ends_with(".varlith")) path += ".varlith";
  path = absolute_text(path);
  SaveRequest rq{confirm->run, confirm->label, path, confirm->archive, confirm->conversations, confirm->close_after, {}};
  auto go = [rq, serial](Workspace& w, Cx& c2) {
    const auto& now = card_of(w, c2);
    if (now.serial != serial || !now.card || !std::holds_alternative<ps::Confirm>(*now.card)) return;
    clear_project_card(w, c2);
    run_project_save(w, rq, c2);
  };
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    go(ws, cx);
    return;
  }
  show_prompt(ws, ui::PromptLevel::warning, fmt::format("Replace “{}”?", last_name(path)), "", {"Replace", "Cancel"},
              [go](Workspace& w, int answer, Cx& c2) {
                if (answer == 0) go(w, c2);
              },
              cx);
}

}  // namespace

// ---- The card

void set_project_card(Workspace& ws, model::ProjectCardState card, Cx& cx) {
  write_model(cx.app(), ws.model.project_card, [&](model::ProjectCard& m) {
    m.card = std::move(card);
    m.serial++;
    return true;
  });
  ui::FocusHandle focus = card_focus(ws, &model::Cards::project_focus, cx);
  if (ws.window) ws.window->focus(focus);
  cx.notify();
}

void clear_project_card(Workspace& ws, Cx& cx) {
  write_model(cx.app(), ws.model.project_card, [&](model::ProjectCard& m) {
    if (!m.card) return false;
    m.card.reset();
    m.serial++;
    return true;
  });
  cx.notify();
}

void show_project_notice(Workspace& ws, std::string title, std::string detail, Cx& cx) {
  set_project_card(ws, ps::Notice{std::move(title), std::move(detail)}, cx);
}

void dismiss_project_card(Workspace& ws, Cx& cx) {
  if (card_as<ps::Busy>(ws, cx)) return;
  clear_project_card(ws, cx);
  if (ws.group.active) focus_tab_content(ws, *ws.group.active, cx);
}

void project_card_click(Workspace& ws, const std::string& id, Cx& cx) {
  if (id == "project-cancel" || id == "project-ok") {
    dismiss_project_card(ws, cx);
  } else if (id == "project-go") {
    choose_project_path(ws, cx);
  } else if (id == "project-folder") {
    project_folder_choice(ws, cx);
  } else if (id == "project-conversations") {
    write_model(cx.app(), ws.model.project_card, [&](model::ProjectCard& m) {
      auto* c = m.card ? std::get_if<ps::Confirm>(&*m.card) : nullptr;
      if (!c) return false;
      c->conversations = !c->conversations;
      return true;
    });
    cx.notify();
  } else if (id == "project-reveal") {
    auto* s = card_as<ps::Saved>(ws, cx);
    if (!s) return;
    fs::path folder = fs::path(s->saved.file).parent_path();
    std::error_code ec;
    if (folder.is_absolute() && fs::is_directory(folder, ec))
      if (auto refused = open_url(file_url(folder.string()))) log_info(kProjectTarget, *refused);
  }
}

void project_card_key(Workspace& ws, bool enter, Cx& cx) {
  const auto& c = card_of(ws, cx);
  if (!c.card) return;
  if (!enter) {
    dismiss_project_card(ws, cx);
    return;
  }
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ps::Confirm>) choose_project_path(ws, cx);
        else if constexpr (std::is_same_v<T, ps::Folders>) project_folder_choice(ws, cx);
        else if constexpr (!std::is_same_v<T, ps::Busy>) dismiss_project_card(ws, cx);
      },
      *c.card);
}

// ---- Which run

std::optional<std::string> focused_session_project(Workspace& ws, Cx& cx) {
  auto s = focused_session(ws.group);
  if (!s || !is_local(s->first)) return std::nullopt;
  std::optional<std::int64_t> window;
  if (TabView* v = ws.group.focused_view())
    for (auto& w : v->windows)
      if (w.active) {
        window = w.index;
        break;
      }
  const auto& rows = ws.model.agent_rows.read(cx.app()).agent_rows;
  auto it = rows.find(LocalTarget{});
  if (it == rows.end()) return std::nullopt;
  const auto& agents = it->second;
  const std::string& session = s->second;
  auto first = [&](auto keep) -> std::optional<std::string> {
    for (const auto& a : agents)
      if (a.session == session && a.orch && !a.orch->run.empty() && keep(a)) return a.orch->run;
    return std::nullopt;
  };
  if (window) {
    if (auto r = first([&](auto& a) { return a.window == *window && a.orch->role == "coordinator"; })) return r;
    if (auto r = first([&](auto& a) { return a.window == *window; })) return r;
  }
  if (auto r = coordinator_run_of(agents, session)) return r;
  return first([](auto&) { return true; });
}

// ---- Saving and archiving

void ask_project_save(Workspace& ws, bool archive, Cx& cx) {
  auto run = focused_session_project(ws, cx);
  if (!run) return;
  with_label(ws, *run,
             [run = *run, archive](Workspace& w, std::string label, Cx& c) {
               set_project_card(w, ps::Confirm{run, std::move(label), std::nullopt, archive, false}, c);
             },
             cx);
}

void ask_archive_before_close(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx) {
  // kelm ends no session of a name outside its rule: the user is told so,
  // not left with a button that does nothing.
  if (!kelm_session_name(session)) {
    frame_of(ws).sidebar_notice = "invalid session name: " + clean_label(session);
    cx.notify();
    return;
  }
  std::optional<std::string> run;
  if (is_local(machine) && projects_snapshot(cx.app())) {
    const auto& rows = ws.model.agent_rows.read(cx.app()).agent_rows;
    if (auto it = rows.find(LocalTarget{}); it != rows.end()) run = coordinator_run_of(it->second, session);
  }
  if (!run || frame_of(ws).archived_runs.contains(*run)) {
    preview_close(ws, machine, session, std::nullopt, cx);
    return;
  }
  with_label(ws, *run,
             [run = *run, machine, session](Workspace& w, std::string label, Cx& c) {
               show_close_archive_prompt(w, run, label, machine, session, c);
             },
             cx);
}

void show_close_archive_prompt(Workspace& ws, const std::string& run, const std::string& label,
                               const SavedTarget& machine, const std::string& session, Cx& cx) {
  std::string target =
      absolute_text(kc::state::unique_path(project_dir(cx.app()), flows::project_file_name(label, run)).string());
  ps::CloseAfter after{machine, session};
  show_prompt(ws, ui::PromptLevel::warning, fmt::format("Archive the run “{}” before closing?", label),
              fmt::format("Archive saves it to {} and retires the run; opening that file brings it back. Save as "
                          "Project… asks where, and whether to include the agents' conversations. The session ends "
                          "after either.",
                          kc::tilde_path(target)),
              {"Archive", "Save as Project…", "Cancel"},
              [run, label, target, after](Workspace& w, int answer, Cx& c) {
                if (answer == 0) run_project_save(w, SaveRequest{run, label, target, true, false, after, {}}, c);
                else if (answer == 1) set_project_card(w, ps::Confirm{run, label, after, true, false}, c);
              },
              cx);
}

// Without a file chooser (no portal, no session bus) the file still gets
// written: under the project folder, by the name the chooser would have
// offered, and the card says where and why.
void save_without_chooser(Workspace& ws, std::uint64_t serial, std::string why, Cx& cx) {
  const auto& c = card_of(ws, cx);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  if (!confirm || c.serial != serial) return;
  std::string target = absolute_text(
      kc::state::unique_path(project_dir(cx.app()), flows::project_file_name(confirm->label, confirm->run)).string());
  SaveRequest rq{confirm->run,           confirm->label,       target, confirm->archive, confirm->conversations,
                 confirm->close_after,
                 fmt::format("No file chooser could be opened ({}), so it went to the project folder; "
                             "`kelm project save` writes anywhere.",
                             clean_label(why))};
  clear_project_card(ws, cx);
  run_project_save(ws, std::move(rq), cx);
}

void choose_project_path(Workspace& ws, Cx& cx) {
  const auto& c = card_of(ws, cx);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  if (!confirm || !ws.window || !ws.exec) return;
  ui::SaveOptions o{confirm->archive ? "Archive" : "Save", project_dir(cx.app()).string(),
                    flows::project_file_name(confirm->label, confirm->run)};
  std::uint64_t serial = c.serial;
  cx.app().platform().pick_save_path(
      ws.window->native(), o,
      pick_answer(
          ws, cx, [serial](Workspace& w, std::string path, Cx& c2) { save_to_path(w, serial, path, c2); },
          [serial](Workspace& w, std::string why, Cx& c2) { save_without_chooser(w, serial, std::move(why), c2); }));
}

void run_project_save(Workspace& ws, SaveRequest rq, Cx& cx) {
  auto kelm = project_kelm(cx);
  if (!kelm) {
    show_project_notice(ws, "Project files are not available", note_or_empty(cx), cx);
    return;
  }
  remember_project_dir(rq.target, cx.app());
  std::string title = rq.archive ? fmt::format("Archiving “{}”", rq.label) : fmt::format("Saving “{}”", rq.label);
  std::string detail = rq.conversations ? "kelm is packing the agents' conversations too. A day's run is hundreds of "
                                          "MB and can take a few minutes."
                                        : "kelm is writing the file.";
  set_project_card(ws, ps::Busy{std::move(title), std::move(detail)}, cx);
  run_job_or_dropped(
      ws, cx, flows::project_save(*kelm, rq.run, rq.target, rq.archive, rq.conversations),
      [rq](Workspace& w, pj::ProjectAnswer<pj::Saved> a, Cx& c) { save_result_step(w, rq, std::move(a), c); },
      [rq](Workspace& w, Cx& c) { save_result_step(w, rq, pj::Failed{"the save stopped"}, c); });
}

// ---- Opening

void open_project(Workspace& ws, Cx& cx) {
  if (!ws.window || !ws.exec) return;
  cx.app().platform().pick_paths(
      ws.window->native(), ui::PickOptions{"Open", false, false},
      pick_answer(ws, cx, [](Workspace& w, std::string path, Cx& c) { read_project_file(w, path, c); }));
}

void read_project_file(Workspace& ws, const std::string& path_in, Cx& cx) {
  std::string path = absolute_text(path_in);
  std::string name = last_name(path);
  if (!is_project_file_name(path)) {
    show_project_notice(ws, "Not a project file", fmt::format("{} is not a .varlith file.", name), cx);
    return;
  }
  auto kelm = project_kelm(cx);
  if (!kelm) {
    show_project_notice(ws, "Project files are not available", note_or_empty(cx), cx);
    return;
  }
  remember_project_dir(path, cx.app());
  set_project_card(ws, ps::Busy{fmt::format("Reading {}", name), "kelm is looking at what is in it."}, cx);
  auto shown = [path, name](Workspace& w, pj::ProjectAnswer<pj::Shown> a, Cx& c) {
    if (auto* f = std::get_if<pj::Failed>(&a)) {
      show_project_notice(w, fmt::format("Could not read {}", name), clean_label(f->text), c);
    } else if (auto* m = std::get_if<pj::FoldersMissing>(&a)) {
      ask_folders(w, ps::Folders{path, name, std::move(m->missing), {}, std::nullopt}, c);
    } else {
      auto& s = std::get<pj::Shown>(a);
      std::string label = clean_label(s.manifest.label);
      if (!s.missing.empty()) ask_folders(w, ps::Folders{path, label, std::move(s.missing), {}, std::nullopt}, c);
      else open_project_file(w, path, label, {}, c);
    }
  };
  run_job_or_dropped(ws, cx, flows::project_show(*kelm, path, {}), shown,
                     [shown](Workspace& w, Cx& c) { shown(w, pj::Failed{"kelm stopped"}, c); });
}

void project_folder_choice(Workspace& ws, Cx& cx) {
  const auto& c = card_of(ws, cx);
  auto* f = c.card ? std::get_if<ps::Folders>(&*c.card) : nullptr;
  if (!f || f->missing.empty() || !ws.window || !ws.exec) return;
  std::string dir = f->missing[0].dir;
  std::string short_name = clean_label(fs::path(dir).filename().string());
  if (short_name.empty()) short_name = clean_label(dir);
  std::uint64_t serial = c.serial;
  cx.app().platform().pick_paths(ws.window->native(), ui::PickOptions{"Use for " + short_name, true, false},
                                 pick_answer(ws, cx, [serial, dir](Workspace& w, std::string folder, Cx& c2) {
                                   folder_chosen_step(w, serial, dir, folder, c2);
                                 }));
}

void open_project_file(Workspace& ws, std::string file, std::string label,
                       std::vector<std::pair<std::string, std::string>> chosen, Cx& cx) {
  auto kelm = project_kelm(cx);
  if (!kelm) return;
  set_project_card(ws,
                   ps::Busy{fmt::format("Opening “{}”", label),
                            "kelm is making a window for each agent and resuming the conversations that are on this "
                            "machine. A big run can take a minute."},
                   cx);
  auto opened = [file, label, chosen](Workspace& w, pj::ProjectAnswer<pj::Opened> a, Cx& c) {
    opened_step(w, file, label, chosen, std::move(a), c);
  };
  run_job_or_dropped(ws, cx, flows::project_open(*kelm, file, chosen), opened,
                     [opened](Workspace& w, Cx& c) { opened(w, pj::Failed{"kelm stopped"}, c); });
}

}  // namespace varlith::workspace
