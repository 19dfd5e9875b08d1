// The project card's steps: which run, the save and archive with their
// file chooser, and opening a file with the folders it asks for.
#include "desktop/app/features/project/project_flow.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/model/cards.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::projects {

namespace kc = varlith::core;
namespace fs = std::filesystem;
namespace flows = kc::flows;
namespace pj = kc::state::project;
namespace st = kc::state;
using workspace::api::step_after;

namespace {

const model::ProjectCard& card_of(Host& h) { return h.model().project_card.read(h.app()); }

// The card as an S, or null when there is no card or it is of another kind. The pointer leads into
// the model, so it must not be used once the card has been set or cleared.
template <class S>
const S* card_as(Host& h) {
  const auto& c = card_of(h);
  return c.card ? std::get_if<S>(&*c.card) : nullptr;
}

// `f` edits the card and returns whether it changed anything; observers are notified only then.
template <class F>
void write_card(Host& h, F&& f) {
  h.model().project_card.update(h.app(), [&](model::ProjectCard& m, ui::Context<model::ProjectCard>& c) {
    if (f(m)) c.notify();
  });
}

std::optional<flows::ProjectKelm> project_kelm(Host& h) {
  auto k = projects_snapshot(h.app());
  if (!k) return std::nullopt;
  return flows::ProjectKelm{k->program, k->path_text};
}

std::string note_or_empty(Host& h) { return project_files_note(h.app()).value_or(""); }

bool is_local(const st::SavedTarget& m) { return std::holds_alternative<st::LocalTarget>(m); }

using Labelled = std::function<void(Host&, std::string)>;
// Looks the run's label up and goes on with it later, so callers capture what they need by value.
// A lost job goes on with the run id instead, so `then` is reached either way.
void with_label(Host& h, const std::string& run, Labelled then) {
  h.run(step_after<Host>(project_label_job(run),
                                [then](Host& h2, std::string label) { then(h2, clean_label(label)); }),
        [then, run](Host& h2) { then(h2, run); });
}

// A picker answer: the first path, none for a cancel; a failure goes to
// `failed` (given why), else it is shown.
using Path = std::function<void(Host&, std::string)>;
// The answer has three layers: an error, an empty optional for a cancel, and the list of paths. A
// cancel or an empty list calls nothing, which leaves the present card up for another try.
ProjectHost::Picked on_pick(Path then, Path failed = {}) {
  return [then = std::move(then), failed = std::move(failed)](Host& h, ui::PickResult r) {
    if (!r) {
      if (failed) failed(h, r.error().message());
      else h.flow().show_notice(h, "No file chooser", r.error().message());
      return;
    }
    if (!*r || (*r)->empty()) return;
    then(h, (**r)[0]);
  };
}

}  // namespace

// ---- The card

void ProjectFlow::set_card(Host& h, model::ProjectCardState card) {
  write_card(h, [&](model::ProjectCard& m) {
    m.card = std::move(card);
    // The serial tells one card from the next. A file chooser remembers the serial it was opened
    // under: if that was 4 and the card has since been cleared, the serial is 5 and the late path
    // is ignored. Every change that puts up or takes away a card has to raise it.
    m.serial++;
    return true;
  });
  h.focus(model::card_focus(h.app(), h.model().cards, &model::Cards::project_focus));
  h.notify();
}

void ProjectFlow::clear_card(Host& h) {
  write_card(h, [&](model::ProjectCard& m) {
    // With no card up nothing changes, so the serial stays and nobody is notified.
    if (!m.card) return false;
    m.card.reset();
    m.serial++;
    return true;
  });
  h.notify();
}

void ProjectFlow::show_notice(Host& h, std::string title, std::string detail) {
  set_card(h, ps::Notice{std::move(title), std::move(detail)});
}

void ProjectFlow::dismiss_card(Host& h) {
  // A busy card cannot be dismissed: its job is still running, and the step that ends the job
  // replaces the card.
  if (card_as<ps::Busy>(h)) return;
  clear_card(h);
  h.own().focus_active_tab();
}

// Anything that is neither "click" nor "enter" counts as the key that dismisses the card.
void ProjectFlow::answer(Host& h, std::string_view answer, const std::string& value) {
  if (answer == "click") click(h, value);
  else key(h, answer == "enter");
}

void ProjectFlow::click(Host& h, const std::string& id) {
  if (id == "project-cancel" || id == "project-ok") {
    dismiss_card(h);
  } else if (id == "project-go") {
    choose_path(h);
  } else if (id == "project-folder") {
    folder_choice(h);
  } else if (id == "project-conversations") {
    // Flips the choice inside the card without raising the serial, so a chooser that is already
    // open still belongs to it. save_to_path reads the choice when the path arrives, not when the
    // chooser was opened.
    write_card(h, [&](model::ProjectCard& m) {
      auto* c = m.card ? std::get_if<ps::Confirm>(&*m.card) : nullptr;
      if (!c) return false;
      c->conversations = !c->conversations;
      return true;
    });
    h.notify();
  } else if (id == "project-reveal") {
    auto* s = card_as<ps::Saved>(h);
    if (!s) return;
    // What is opened is the folder that holds the file, not the file itself. It must be absolute
    // to make a file URL, and the error code keeps a failed look at the disk from throwing.
    fs::path folder = fs::path(s->saved.file).parent_path();
    std::error_code ec;
    if (folder.is_absolute() && fs::is_directory(folder, ec))
      if (auto refused = open_url(file_url(folder.string()))) log_info(kProjectTarget, *refused);
  }
}

void ProjectFlow::key(Host& h, bool enter) {
  const auto& c = card_of(h);
  if (!c.card) return;
  if (!enter) {
    dismiss_card(h);
    return;
  }
  // Enter does what the card's main button does: Confirm opens the file chooser, Folders the
  // folder chooser, and the cards that only tell something are dismissed. On a busy card it does
  // nothing.
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ps::Confirm>) choose_path(h);
        else if constexpr (std::is_same_v<T, ps::Folders>) folder_choice(h);
        else if constexpr (!std::is_same_v<T, ps::Busy>) dismiss_card(h);
      },
      *c.card);
}

// ---- Which run

std::optional<std::string> ProjectFlow::focused_session_project(Host& h) {
  // Picks the run a save is about, from the nearest agent outwards: a coordinator in the focused
  // window, then any agent in that window, then the session's coordinator, then any agent of the
  // session. With a worker of run B in the focused window and the coordinator of run A in another
  // one, the answer is B.
  auto s = h.own().focused_session();
  if (!s || !is_local(s->first)) return std::nullopt;
  std::optional<std::int64_t> window = h.own().focused_window_index();
  const auto& rows = h.model().agent_rows.read(h.app()).agent_rows;
  auto it = rows.find(st::LocalTarget{});
  if (it == rows.end()) return std::nullopt;
  const auto& agents = it->second;
  const std::string& session = s->second;
  // Checks that the agent has a run before calling `keep`, so the conditions below may read a.orch
  // without testing it.
  auto first = [&](auto keep) -> std::optional<std::string> {
    for (const auto& a : agents)
      if (a.session == session && a.orch && !a.orch->run.empty() && keep(a)) return a.orch->run;
    return std::nullopt;
  };
  // Without a known window index the search starts at the session.
  if (window) {
    if (auto r = first([&](auto& a) { return a.window == *window && a.orch->role == "coordinator"; })) return r;
    if (auto r = first([&](auto& a) { return a.window == *window; })) return r;
  }
  if (auto r = coordinator_run_of(agents, session)) return r;
  return first([](auto&) { return true; });
}

// ---- Saving and archiving

void ProjectFlow::ask_save(Host& h, bool archive) {
  auto run = focused_session_project(h);
  if (!run) {
    // Asked where it cannot run (a page such as What's New, another
    // machine's session, a session without a run): the card says why.
    auto s = h.own().focused_session();
    std::string why = !s ? "The focused tab shows no session: focus a terminal of the session whose agents' run it is."
                      : !is_local(s->first)
                          ? "Projects are made of this machine's runs; the focused session is on another machine."
                          : fmt::format("No agents' run works in “{}”: a run starts when a coordinator takes workers.",
                                        clean_label(s->second));
    show_notice(h, archive ? "Nothing to archive" : "Nothing to save", std::move(why));
    return;
  }
  with_label(h, *run, [run = *run, archive](Host& h2, std::string label) {
    // The empty third field means that no session is waiting to be closed, so the save ends in a
    // Saved card.
    h2.flow().set_card(h2, ps::Confirm{run, std::move(label), std::nullopt, archive, false});
  });
}

void ProjectFlow::ask_archive_before_close(Host& h, const st::SavedTarget& machine, const std::string& session) {
  // kelm ends no session of a name outside its rule: the user is told so,
  // not left with a button that does nothing.
  if (!kc::mux::kelm_session_name(session)) {
    h.sidebar_notice("invalid session name: " + clean_label(session));
    h.notify();
    return;
  }
  std::optional<std::string> run;
  // Only this machine's runs can be archived, and only while project files are available. In other
  // cases `run` stays empty and the close goes straight to its preview.
  if (is_local(machine) && projects_snapshot(h.app())) {
    const auto& rows = h.model().agent_rows.read(h.app()).agent_rows;
    if (auto it = rows.find(st::LocalTarget{}); it != rows.end()) run = coordinator_run_of(it->second, session);
  }
  // A run this flow has seen archived is not offered again; save_result fills the set.
  if (!run || archived_.contains(*run)) {
    h.own().preview_close(machine, session, std::nullopt);
    return;
  }
  // The session is not closed from here. The machine and session travel with the question, so the
  // close that follows a save is for them, wherever the focus is by then.
  with_label(h, *run, [run = *run, machine, session](Host& h2, std::string label) {
    h2.flow().show_close_archive_prompt(h2, run, label, machine, session);
  });
}

void ProjectFlow::show_close_archive_prompt(Host& h, const std::string& run, const std::string& label,
                                            const st::SavedTarget& machine, const std::string& session) {
  // The path is settled before the question, so the file the text names is the one that Archive
  // writes.
  std::string target =
      absolute_text(kc::state::unique_path(project_dir(h.app()), flows::project_file_name(label, run)).string());
  ps::CloseAfter after{machine, session};
  h.ask(ui::PromptLevel::warning, fmt::format("Archive the run “{}” before closing?", label),
        fmt::format("Archive saves it to {} and retires the run; opening that file brings it back. Save as "
                    "Project… asks where, and whether to include the agents' conversations. The session ends "
                    "after either.",
                    kc::tilde_path(target)),
        {"Archive", "Save as Project…", "Cancel"}, [run, label, target, after](Host& h2, int answer) {
          // Archive saves at once, without the conversations; the second button goes through the
          // Confirm card, where they can be included. Both carry `after`, so the session is closed
          // once the save succeeds. Cancel, or no choice, leaves the session open.
          if (answer == 0) h2.flow().run_save(h2, SaveRequest{run, label, target, true, false, after, {}});
          else if (answer == 1) h2.flow().set_card(h2, ps::Confirm{run, label, after, true, false});
        });
}

// Without a file chooser (no portal, no session bus) the file still gets
// written: under the project folder, by the name the chooser would have
// offered, and the card says where and why.
void ProjectFlow::save_without_chooser(Host& h, std::uint64_t serial, std::string why) {
  const auto& c = card_of(h);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  // The chooser's failure may come after its card is gone or replaced; then nothing is written.
  if (!confirm || c.serial != serial) return;
  std::string target = absolute_text(
      kc::state::unique_path(project_dir(h.app()), flows::project_file_name(confirm->label, confirm->run)).string());
  // The request copies what it needs out of the card. `confirm` points into the model, and
  // clear_card destroys what it points at, so the copy has to come first.
  SaveRequest rq{confirm->run,           confirm->label,       target, confirm->archive, confirm->conversations,
                 confirm->close_after,
                 fmt::format("No file chooser could be opened ({}), so it went to the project folder; "
                             "`kelm project save` writes anywhere.",
                             clean_label(why))};
  clear_card(h);
  run_save(h, std::move(rq));
}

// Opens the file chooser for the Confirm card. The card stays up meanwhile, and the serial ties
// the answer to it: a path goes to save_to_path, a chooser that fails to open to
// save_without_chooser.
void ProjectFlow::choose_path(Host& h) {
  const auto& c = card_of(h);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  if (!confirm) return;
  ui::SaveOptions o{confirm->archive ? "Archive" : "Save", project_dir(h.app()).string(),
                    flows::project_file_name(confirm->label, confirm->run)};
  std::uint64_t serial = c.serial;
  h.own().pick_save_path(
      o, on_pick([serial](Host& h2, std::string path) { h2.flow().save_to_path(h2, serial, path); },
                 [serial](Host& h2, std::string why) { h2.flow().save_without_chooser(h2, serial, std::move(why)); }));
}

void ProjectFlow::save_to_path(Host& h, std::uint64_t serial, std::string path) {
  const auto& c = card_of(h);
  auto* confirm = c.card ? std::get_if<ps::Confirm>(&*c.card) : nullptr;
  // A path chosen for a card that has gone or been replaced is dropped.
  if (!confirm || c.serial != serial) return;
  // kelm adds the extension itself and writes over what is there: the
  // name it will write is the one asked about.
  if (!path.ends_with(".varlith")) path += ".varlith";
  path = absolute_text(path);
  SaveRequest rq{confirm->run, confirm->label, path, confirm->archive, confirm->conversations, confirm->close_after, {}};
  // Checks the card a second time, as the Replace question may be answered long after it was put.
  // The request is held by value, so it stays whole when clear_card takes the card away.
  auto go = [rq, serial](Host& h2) {
    const auto& now = card_of(h2);
    if (now.serial != serial || !now.card || !std::holds_alternative<ps::Confirm>(*now.card)) return;
    h2.flow().clear_card(h2);
    h2.flow().run_save(h2, rq);
  };
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    go(h);
    return;
  }
  // Any answer but Replace writes nothing and leaves the Confirm card up, so another path can be
  // chosen.
  h.ask(ui::PromptLevel::warning, fmt::format("Replace “{}”?", last_name(path)), "", {"Replace", "Cancel"},
        [go](Host& h2, int answer) {
          if (answer == 0) go(h2);
        });
}

void ProjectFlow::run_save(Host& h, SaveRequest rq) {
  // Read anew for each save, because project files may have become unavailable since the card was
  // shown.
  auto kelm = project_kelm(h);
  if (!kelm) {
    show_notice(h, "Project files are not available", note_or_empty(h));
    return;
  }
  // Comes before the job, so it holds even when the save then fails.
  remember_project_dir(rq.target, h.app());
  std::string title = rq.archive ? fmt::format("Archiving “{}”", rq.label) : fmt::format("Saving “{}”", rq.label);
  std::string detail = rq.conversations ? "kelm is packing the agents' conversations too. A day's run is hundreds of "
                                          "MB and can take a few minutes."
                                        : "kelm is writing the file.";
  set_card(h, ps::Busy{std::move(title), std::move(detail)});
  // A finished save and a lost one both end in save_result, which replaces or clears the busy card
  // on each of its paths. Without the second step a lost job would leave a card that nobody can
  // dismiss.
  h.run(step_after<Host>(flows::project_save(*kelm, rq.run, rq.target, rq.archive, rq.conversations),
                                [rq](Host& h2, pj::ProjectAnswer<pj::Saved> a) {
                                  h2.flow().save_result(h2, rq, std::move(a));
                                }),
        [rq](Host& h2) { h2.flow().save_result(h2, rq, pj::Failed{"the save stopped"}); });
}

// Ends a save. A plain save shows its outcome on a card; one made for a close goes on to the
// close's preview, but only when the run is archived. A failure never reaches preview_close, so
// the session stays open.
void ProjectFlow::save_result(Host& h, const SaveRequest& rq, pj::ProjectAnswer<pj::Saved> answer) {
  const std::string& label = rq.label;
  std::optional<std::string> failure;
  // No folder can be chosen for a save, so this answer counts as a failure.
  if (std::holds_alternative<pj::FoldersMissing>(answer)) failure = "kelm asked for folders while saving";
  if (auto* f = std::get_if<pj::Failed>(&answer)) {
    // For a close, a run that is archived already is as good as archived now, so the close goes on
    // and the run is remembered. Asked for from the card alone, the same answer is shown as a
    // failure. The match is on kelm's wording, so a change there would turn this case into a
    // failure too.
    if (rq.close_after && f->text.find("is archived already") != std::string::npos) {
      archived_.insert(rq.run);
      clear_card(h);
      h.own().preview_close(rq.close_after->machine, rq.close_after->session,
                      fmt::format("“{}” was archived already.", label));
      return;
    }
    failure = clean_label(f->text);
  }
  if (failure) {
    std::string title = rq.close_after ? fmt::format("“{}” was not archived, so the session stays open", label)
                        : rq.archive   ? fmt::format("Could not archive “{}”", label)
                                       : fmt::format("Could not save “{}”", label);
    show_notice(h, std::move(title), *failure);
    return;
  }
  // Both other answers have set `failure` and returned above, so the answer holds a Saved here.
  auto& saved = std::get<pj::Saved>(answer);
  // Goes by what kelm reports, not by what was requested.
  if (saved.archived) archived_.insert(rq.run);
  if (!rq.close_after) {
    set_card(h, ps::Saved{std::move(saved), rq.note});
    return;
  }
  clear_card(h);
  // The closing question gets the file's place and size as its note, for example "(5.0 MB)" for
  // 5242880 bytes.
  h.own().preview_close(rq.close_after->machine, rq.close_after->session,
                  fmt::format("“{}” is saved to {} ({}) and archived.", label, kc::tilde_path(clean_label(saved.file)),
                              saved_size_text(saved.bytes)));
}

// ---- Opening

void ProjectFlow::open(Host& h) {
  h.own().pick_paths(ui::PickOptions{"Open", false, false},
               on_pick([](Host& h2, std::string path) { h2.flow().read_file(h2, path); }));
}

void ProjectFlow::read_file(Host& h, const std::string& path_in) {
  // Made absolute first, since the name check, kelm and the later open all work with this one
  // path.
  std::string path = absolute_text(path_in);
  std::string name = last_name(path);
  if (!is_project_file_name(path)) {
    show_notice(h, "Not a project file", fmt::format("{} is not a .varlith file.", name));
    return;
  }
  auto kelm = project_kelm(h);
  if (!kelm) {
    show_notice(h, "Project files are not available", note_or_empty(h));
    return;
  }
  remember_project_dir(path, h.app());
  set_card(h, ps::Busy{fmt::format("Reading {}", name), "kelm is looking at what is in it."});
  // One step for each way the reading can end, used for the finished job and for the lost one. It
  // holds the path and name by value, as the call that made it is long over when it runs.
  auto shown = [path, name](Host& h2, pj::ProjectAnswer<pj::Shown> a) {
    auto& f = h2.flow();
    if (auto* failed = std::get_if<pj::Failed>(&a)) {
      f.show_notice(h2, fmt::format("Could not read {}", name), clean_label(failed->text));
    } else if (auto* m = std::get_if<pj::FoldersMissing>(&a)) {
      // The manifest was not read in this case, so the file's name stands in for the label.
      f.ask_folders(h2, ps::Folders{path, name, std::move(m->missing), {}, std::nullopt});
    } else {
      auto& s = std::get<pj::Shown>(a);
      std::string label = clean_label(s.manifest.label);
      // With folders missing the card asks for them first; with none missing the file opens at
      // once, with an empty list of choices.
      if (!s.missing.empty()) f.ask_folders(h2, ps::Folders{path, label, std::move(s.missing), {}, std::nullopt});
      else f.open_file(h2, path, label, {});
    }
  };
  h.run(step_after<Host>(flows::project_show(*kelm, path, {}), shown),
        [shown](Host& h2) { shown(h2, pj::Failed{"kelm stopped"}); });
}

void ProjectFlow::ask_folders(Host& h, ps::Folders f) {
  // Checked before the first folder is asked for, so nobody chooses folders for a file that could
  // not be opened anyway.
  if (auto why = unmappable(f.missing)) {
    show_notice(h, fmt::format("Could not open “{}”", clean_label(f.label)), *why);
    return;
  }
  set_card(h, std::move(f));
}

// Asks for one folder at a time, the first that is missing. The answer comes back to
// folder_chosen, which puts up a card with the rest.
void ProjectFlow::folder_choice(Host& h) {
  const auto& c = card_of(h);
  auto* f = c.card ? std::get_if<ps::Folders>(&*c.card) : nullptr;
  if (!f || f->missing.empty()) return;
  // Copied, because the card may be replaced while the chooser is open.
  std::string dir = f->missing[0].dir;
  std::string short_name = clean_label(fs::path(dir).filename().string());
  // A folder such as "/" or one with a trailing slash has no last component; the whole path is
  // shown then.
  if (short_name.empty()) short_name = clean_label(dir);
  std::uint64_t serial = c.serial;
  h.own().pick_paths(ui::PickOptions{"Use for " + short_name, true, false},
               on_pick([serial, dir](Host& h2, std::string folder) {
                 h2.flow().folder_chosen(h2, serial, dir, folder);
               }));
}

// Takes the folder chosen for `dir`. With "/a" and "/b" missing, choosing "/x" for "/a" records
// that pair, leaves "/b" and puts up a new card; the choice for "/b" empties the list and opens
// the file.
void ProjectFlow::folder_chosen(Host& h, std::uint64_t serial, const std::string& dir,
                                const std::string& folder) {
  const auto& c = card_of(h);
  auto* f = c.card ? std::get_if<ps::Folders>(&*c.card) : nullptr;
  if (!f || c.serial != serial) return;
  // Works on a copy, so it outlives the card that clear_card and set_card replace.
  ps::Folders next = *f;
  // Nothing is recorded here: the missing list stays as it was, and the new card asks for the same
  // folder again, with the reason.
  if (!valid_utf8(folder)) {
    next.refusal = "That folder's name is not UTF-8 text; choose another.";
    set_card(h, std::move(next));
    return;
  }
  // A refusal from an earlier try must not stay on the next card.
  next.refusal.reset();
  next.chosen.emplace_back(dir, absolute_text(folder));
  // Removes each entry for this folder, so one listed twice is asked for once.
  std::erase_if(next.missing, [&](const pj::Missing& m) { return m.dir == dir; });
  if (next.missing.empty()) {
    clear_card(h);
    open_file(h, next.file, next.label, next.chosen);
    return;
  }
  set_card(h, std::move(next));
}

void ProjectFlow::open_file(Host& h, std::string file, std::string label,
                            std::vector<std::pair<std::string, std::string>> chosen) {
  auto kelm = project_kelm(h);
  if (!kelm) return;
  set_card(h, ps::Busy{fmt::format("Opening “{}”", label),
                       "kelm is making a window for each agent and resuming the conversations that are on this "
                       "machine. A big run can take a minute."});
  // Keeps the choices already made, because kelm may answer that further folders are missing.
  auto step = [file, label, chosen](Host& h2, pj::ProjectAnswer<pj::Opened> a) {
    h2.flow().opened(h2, file, label, chosen, std::move(a));
  };
  h.run(step_after<Host>(flows::project_open(*kelm, file, chosen), step),
        [step](Host& h2) { step(h2, pj::Failed{"kelm stopped"}); });
}

void ProjectFlow::opened(Host& h, const std::string& file, const std::string& label,
                         const std::vector<std::pair<std::string, std::string>>& chosen,
                         pj::ProjectAnswer<pj::Opened> answer) {
  if (auto* m = std::get_if<pj::FoldersMissing>(&answer)) {
    // Only the folders still missing are asked for; the earlier choices stay in the card and are
    // handed over again with the next try.
    ask_folders(h, ps::Folders{file, label, std::move(m->missing), chosen, std::nullopt});
    return;
  }
  if (auto* f = std::get_if<pj::Failed>(&answer)) {
    show_notice(h, fmt::format("Could not open “{}”", clean_label(label)), clean_label(f->text));
    return;
  }
  auto& opened = std::get<pj::Opened>(answer);
  h.own().refresh_local_machine();
  // The focus moves only when the members yield a session and its name fits kelm's rule; otherwise
  // it stays, and the card is shown all the same.
  if (auto session = flows::project_focus_session(opened.members); session && kc::mux::kelm_session_name(*session))
    h.own().focus_local_session(*session);
  // Comes last because it moves the answer away, whose members are read above.
  set_card(h, ps::Opened{std::move(opened)});
}

}  // namespace varlith::projects
