// The note pane: its header (folder, title, mode and delete buttons), the
// conflict banner, and the note read as rows of a list or edited; the
// reader's rows made once per text; the pane's operations (the editor, the
// mode, the title, deleting).
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/rename.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace ev = kit::input_event;

namespace {

// The title is drawn either as the input of a running title edit or as text that starts one when
// clicked. The edit itself lives in the view, not in the tab, so there is one at a time.
ui::Element pane_header(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const NoteTab& t,
                        const Colors& c) {
  ui::Element row = ui::div()
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(8)
                        .shrink(0)
                        .with(padding_xy(rems(1), rems(0.5f)))
                        .text_size(rems(0.875f));
  // Empty for a note at the vault's root, which then shows its title alone; a note "a/b.md" is
  // shown as "a /" and "b".
  std::string folder = folder_of(t.path);
  if (!folder.empty())
    row.child(ui::div().text_color(c.muted).child(ui::text(fmt::format("{} /", clean_label(folder)))));
  // The path is compared because the edit may belong to another note's tab, whose box must not
  // appear in this header.
  if (v.title_edit && v.title_edit->path == t.path)
    row.child(ui::div().id("title-box").w(px(320)).key_context("Title").child(
        kit::TextInput::render(v.title_edit->input, window, "title-input")));
  else
    row.child(ui::div()
                                   .id("title")
                                   .with(weight(600))
                                   .cursor(ui::CursorShape::ibeam)
                                   .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { begin_title_edit(v, cx); }))
                                   .child(ui::text(clean_label(title_of(t.path)))));
  // The mode button names the mode a click leads to, not the present one: "Read" while editing,
  // "Edit" while reading.
  return std::move(row)
      .child(ui::div().grow(1).shrink(1).basis(px(0)))
      .child(small_button("mode", t.editing ? "◉ Read" : "✎ Edit", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { toggle_mode(v, cx); })))
      .child(small_button("delete", "Delete", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { confirm_delete_note(v, cx); })));
}

// Takes no tab: its buttons act on the view as it is when clicked.
ui::Element conflict_banner(const VaultViewEntity& view, const Colors& c) {
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .shrink(0)
      .with([](ui::Style& s) {
        s.margin.left = s.margin.right = ui::rems(1);
        s.padding = {rems(0.375f), rems(0.75f), rems(0.375f), rems(0.75f)};
      })
      .rounded(6)
      .text_size(rems(0.875f))
      .bg(faded(c.danger, 0.12f))
      .child(ui::div().grow(1).shrink(1).basis(px(0)).child(
          ui::text("This note changed on disk while you were writing it.")))
      .child(small_button("mine", "Keep mine", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { resolve_conflict(v, cx); })))
      .child(small_button("theirs", "Use the disk's", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) {
                   // The active index is read at the click, not when the banner was built, since
                   // tabs may have moved in between.
                   reload_tab_text(v, v.active_index);
                   cx.notify();
                 })));
}

// The front matter's keys and values, as the reader's first row.
ui::Element front_matter_row(const std::vector<vault::md::FrontMatterEntry>& entries, const Colors& c) {
  ui::Element props = ui::div()
                          .flex_col()
                          .gap(4)
                          .with(padding(px(0), px(0), rems(0.5f), px(0)))
                          .with(lines(c.border, false, false, true, false))
                          .text_size(rems(0.875f));
  // Several values of one key share a line: "a" and "b" become "a, b". The key's column is fixed
  // at 120 px and does not shrink, so the values line up from row to row.
  for (const auto& e : entries) {
    std::string values;
    for (const auto& val : e.values) values += (values.empty() ? "" : ", ") + val;
    props.child(ui::div()
                    .flex_row()
                    .gap(12)
                    .child(ui::div().w(px(120)).grow(0).shrink(0).text_color(c.muted).child(ui::text(clean_label(e.key))))
                    .child(ui::div().grow(1).child(ui::text(clean_label(values)))));
  }
  return props;
}

// The note's rows, only those in view built: its front matter and blocks,
// or, past the size, the line saying so and its rows of plain text.
ui::Element reader(const BlockCx& b, const NoteTab& t) {
  const Colors& c = b.c;
  // May return rows of an earlier text while a job parses the present one. Rows are null only
  // before the first content is ready, and then the line below stands in for the note.
  ReaderState& r = reader_for_frame(b.v, b.view, t);
  if (!r.rows)
    return ui::div()
        .id("laying-out")
        .w(pct(100))
        .max_w(px(820))
        .with(padding(rems(0.5f), rems(2), px(0), rems(2)))
        .text_color(c.muted)
        .text_size(rems(0.875f))
        .child(ui::text("Laying out this note…"));
  // The row function shares ownership of the reader's state, but the view, window and colors are
  // borrowed through plain pointers, so it may run only while the objects of this render call
  // live.
  auto state = t.reader;
  const VaultView* v = &b.v;
  const VaultViewEntity* view = &b.view;
  ui::AppWindow* window = &b.window;
  const Colors* colors = &c;
  std::string path = t.path;
  ui::Element list = ui::list(b.window, "read-" + t.path, *r.rows,
                              [state, v, view, window, colors, path](std::size_t i) -> std::optional<ui::Element> {
    const ReaderState& r = *state;
    if (!r.text) return std::nullopt;
    ui::Element row = ui::div().flex_col().with(padding(px(0), px(0), px(12), px(0)));
    // In plain mode row 0 is the notice and row i shows plain_rows[i - 1], so row 1 is the first
    // line of text.
    if (r.plain) {
      if (i == 0)
        return std::move(row).text_color(colors->muted).text_size(rems(0.875f)).child(ui::text(fmt::format(
            "This note is {} bytes, past {} bytes: shown as plain text.", r.text->size(), kMaxRichNote)));
      if (i - 1 >= r.plain_rows.size()) return std::nullopt;
      auto [a, z] = r.plain_rows[i - 1];
      // The pair is a byte range with its end excluded. The padding set above is taken back to 0,
      // so that lines of plain text follow each other without gaps.
      return std::move(row).with(padding(px(0), px(0), px(0), px(0))).child(ui::text(clean_label(r.text->substr(a, z - a))));
    }
    // Front matter, when there is some, takes row 0 and shifts the blocks by one: row 3 is then
    // block 2, and without it block 3.
    if (!r.front_matter.empty()) {
      if (i == 0) return std::move(row).child(front_matter_row(r.front_matter, *colors));
      i--;
    }
    // A row number past the content gives no row instead of a read past the end of blocks and
    // continued.
    if (i >= r.blocks.size()) return std::nullopt;
    // Made anew for each row, so what one row's embeds use up does not depend on which other rows
    // were built before it.
    EmbedBudget budget;
    BlockCx cx{*v, *view, *window, *colors, 0, &budget};
    // This block goes on in the next row, so the 12 px gap under it is dropped and the pieces read
    // as one paragraph or list.
    if (r.continued[i]) std::move(row).with(padding(px(0), px(0), px(0), px(0)));
    return std::move(row).child(note_block(cx, r.blocks[i], path, std::to_string(i), 0));
  });
  return std::move(list)
      .flex_col()
      .w(pct(100))
      .max_w(px(820))
      .h(pct(100))
      .with(padding(rems(0.5f), rems(2), px(200), rems(2)));
}

// The path and the weak handle are taken by value because the coroutine outlives the call that
// starts it. The weak handle does not keep the view alive while the question is open.
ui::Task wait_delete(ui::App& app, ui::WeakEntity<VaultView> weak, std::string path, ui::Receiver<int> answer) {
  auto got = co_await answer;
  // 0 is the first button given to the prompt, "Delete". Cancel gives 1, and a prompt that ends
  // without an answer gives no value; both leave the note alone.
  if (!got || *got != 0) co_return;
  weak.update(app, [&](VaultView& v, Cx& cx) {
    // The vault may have been closed while the question was open.
    if (!v.vault) return;
    if (auto r = vault::trash_note(*v.vault, path); !r) {
      // The file is still there: its tabs stay open with their edits.
      tell(v, chain(r.error()));
      cx.notify();
      return;
    }
    vault_changed(v, cx);
    // Searched from the start each time, since closing a tab changes v.tabs and makes the iterator
    // stale. The loop ends only because close_tab_index takes the tab out of v.tabs.
    for (;;) {
      auto it = std::find_if(v.tabs.begin(), v.tabs.end(), [&](const NoteTab& t) { return t.path == path; });
      if (it == v.tabs.end()) break;
      // Cleared before closing, so that the tab holds nothing marked as unsaved: writing its text
      // now would bring back the note just moved to the trash.
      it->dirty = it->conflict = false;
      close_tab_index(v, std::size_t(it - v.tabs.begin()), cx);
    }
    cx.notify();
  });
}

// The tab is looked up by the id of its input, not by an index kept from when the editor was made,
// since tabs can be closed or moved. Events are ignored while suppress_editor_events is set, and
// so is one whose text the tab already has, so neither marks the note dirty.
void on_editor_event(VaultView& v, std::uint64_t input_id, const std::string& text, Cx& cx) {
  if (v.suppress_editor_events) return;
  auto it = std::find_if(v.tabs.begin(), v.tabs.end(),
                         [&](const NoteTab& t) { return t.editor && t.editor->id() == input_id; });
  if (it == v.tabs.end() || it->text == text) return;
  it->text = text;
  it->dirty = true;
  // The count grows with every accepted edit, and the save task below is given its value as of
  // this one.
  it->edit_count++;
  keep_task(v, save_after_edit(*v.exec, cx.app(), cx.weak_entity(), it->path, it->edit_count));
  cx.notify();
}

}  // namespace

ui::Element internal::note_pane(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                const NoteTab& t, const Colors& c, ui::Element col) {
  col.child(pane_header(v, view, window, t, c));
  if (t.conflict) col.child(conflict_banner(view, c));
  ui::Element outer = body_box().flex_row().justify(ui::Justify::center);
  // The editing flag alone is not enough: a tab whose editor is not made yet is shown in the
  // reader.
  if (t.editing && t.editor)
    outer.child(ui::div()
                                       .w(pct(100))
                                       .max_w(px(820))
                                       .h(pct(100))
                                       .flex_col()
                                       .with(padding_xy(rems(1.5f), rems(0.75f)))
                                       .child(kit::TextInput::render(*t.editor, window, "editor").grow(1).basis(px(0)).min_h(px(0))));
  else
    outer.child(reader(BlockCx{v, view, window, c}, t));
  return std::move(col).child(std::move(outer));
}

namespace {

// A long inline text cut as long Markdown is: pieces of at most `most`
// bytes and at least half that but for the last, each cut after the last
// space in reach that no span holds, else where a character starts no span
// holds, else where a character starts; a span a cut falls in goes on in
// the next piece.
std::vector<vault::md::InlineText> inline_pieces(const vault::md::InlineText& t, std::size_t most) {
  const std::string& text = t.text;
  // By byte offset: how many spans a cut there would fall in.
  std::vector<std::int32_t> inside(text.size() + 2, 0);
  // Marks the inside of a span as a step up and a step down. A span 2..5 adds 1 at 3 and takes it
  // off at 5, so after the sums below 3 and 4 count as inside, while cuts at 2 and 5 are free. A
  // span of one byte or none has no inside and is skipped.
  for (const auto& span : t.spans)
    if (span.start + 1 < span.end && span.end <= text.size()) {
      inside[span.start + 1]++;
      inside[span.end]--;
    }
  for (std::size_t i = 1; i < inside.size(); i++) inside[i] += inside[i - 1];
  // In UTF-8 a byte of the form 10xxxxxx continues a character; any other starts one. The end of
  // the text counts as a start.
  auto char_start = [&](std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
  };
  std::vector<std::size_t> cuts{0};
  // `most` must be at least 1, or base would never advance. With most 10 and base 0, the cuts
  // tried are 10 down to 6. A found cut is always above half, so 0 can mean that none was found
  // yet.
  for (std::size_t base = 0; text.size() - base > most;) {
    std::size_t half = base + most / 2, cut = 0;
    // The cut falls after the space, which stays at the end of its piece, so the pieces put
    // together give the text again.
    for (std::size_t at = base + most; at > half && !cut; at--)
      if (text[at - 1] == ' ' && inside[at] == 0) cut = at;
    for (std::size_t at = base + most; at > half && !cut; at--)
      if (char_start(at) && inside[at] == 0) cut = at;
    for (std::size_t at = base + most; at > half && !cut; at--)
      if (char_start(at)) cut = at;
    // Reached when no character starts in the range, as with a three-byte character and a `most`
    // of 2. Cutting inside it keeps the loop moving.
    if (!cut) cut = base + most;
    cuts.push_back(cut);
    base = cut;
  }
  cuts.push_back(text.size());
  std::vector<vault::md::InlineText> out(cuts.size() - 1);
  for (std::size_t k = 0; k + 1 < cuts.size(); k++) out[k].text = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
  for (const auto& span : t.spans) {
    // The last cut at or before the span's start names its first piece. With cuts 0, 8, 15 a span
    // 6..10 starts in piece 0 and is split into 6..8 there and 0..2 in piece 1.
    auto k = std::size_t(std::upper_bound(cuts.begin(), cuts.end(), span.start) - cuts.begin()) - 1;
    // An empty span that sits exactly on a cut fails the first test, so the second lets it in; the
    // break below keeps it to one piece.
    for (; k < out.size() && (cuts[k] < span.end || (span.start == span.end && cuts[k] == span.start)); k++) {
      std::size_t a = std::max(span.start, cuts[k]), z = std::min(span.end, cuts[k + 1]);
      out[k].spans.push_back({a - cuts[k], z - cuts[k], span.kind});
      if (span.start == span.end) break;
    }
  }
  return out;
}

// A list whose item is longer than a piece: the items around it as lists,
// and the item cut into pieces, each a block of its own, its marker on the
// first.
void add_list(vault::md::NoteBlock::List list, ReaderParse& out) {
  // Short items gather in `run` until a long one comes. Two short items, one of three pieces and a
  // short one make five blocks: a list of two, three single pieces and a list of one.
  vault::md::NoteBlock::List run;
  auto flush = [&] {
    if (run.items.empty()) return;
    out.blocks.push_back({std::move(run)});
    // Set for every block of the list for now; the last one is put right at the end.
    out.continued.push_back(true);
    run = {};
  };
  for (auto& item : list.items) {
    if (item.text.text.size() <= kInlinePieceBytes) {
      run.items.push_back(std::move(item));
      continue;
    }
    // The short items before this one go out first, or they would land after its pieces.
    flush();
    auto pieces = inline_pieces(item.text, kInlinePieceBytes);
    for (std::size_t k = 0; k < pieces.size(); k++) {
      vault::md::NoteBlock::List one;
      // Every piece keeps the item's indent, so the later ones stay in line under the first though
      // they have no marker.
      one.items.push_back({k == 0 ? std::move(item.marker) : std::string(), std::move(pieces[k]), item.indent});
      out.blocks.push_back({std::move(one)});
      out.continued.push_back(true);
    }
  }
  flush();
  // Needs at least one block pushed; the caller makes sure of it by passing only lists that hold
  // an over-long item.
  out.continued.back() = false;
}

}  // namespace

// Fills blocks and continued in step, one flag per block, as the reader indexes both with the same
// number. It works from its argument alone and touches no view, which lets reader_for_frame run it
// in a job.
ReaderParse parse_for_reader(std::string_view text) {
  ReaderParse out;
  auto fm = vault::md::parse_front_matter(text);
  out.front_matter = std::move(fm.entries);
  for (auto& block : vault::md::note_blocks(fm.body)) {
    if (auto* l = std::get_if<vault::md::NoteBlock::List>(&block.v);
        l && std::any_of(l->items.begin(), l->items.end(),
                         [](const auto& item) { return item.text.text.size() > kInlinePieceBytes; })) {
      add_list(std::move(*l), out);
      continue;
    }
    auto* m = std::get_if<vault::md::NoteBlock::Markdown>(&block.v);
    // Only Markdown is cut here. Any other block, or a list with no over-long item, stays whole
    // whatever its size.
    if (!m || m->text.size() <= kMarkdownPieceBytes) {
      out.blocks.push_back(std::move(block));
      out.continued.push_back(false);
      continue;
    }
    auto pieces = vault::md::markdown_pieces(m->text, kMarkdownPieceBytes);
    for (std::size_t k = 0; k < pieces.size(); k++) {
      out.blocks.push_back({vault::md::NoteBlock::Markdown{std::string(pieces[k])}});
      // True for all pieces but the last: three pieces give true, true, false, so the usual gap
      // follows only the third.
      out.continued.push_back(k + 1 < pieces.size());
    }
  }
  return out;
}

namespace {

// The rows of the list made for the reader's new content.
void fresh_rows(ReaderState& r) {
  // Must run after the new content is in place, as it reads text and row_count(). When the number
  // of rows is unchanged the list state is kept and its rows are only measured again.
  if (!r.rows || r.rows->count() != r.row_count()) {
    // A row is taken for this high until it is laid out. The pieces of a
    // long paragraph are rows of many lines, and a first frame that took
    // them for 40 px each would lay out twenty of them to fill the view:
    // about four bytes of text make a pixel of height at the reader's width.
    float bytes = r.text ? float(r.text->size()) / float(std::max<std::size_t>(r.row_count(), 1)) : 0.f;
    // 4000 bytes over 10 rows are 400 a row, so 100 px; 80 bytes a row would give 20 and are
    // raised to 40.
    r.rows = std::make_shared<ui::ListState>(r.row_count(), std::clamp(bytes / 4.f, 40.f, 1000.f));
  } else {
    for (std::size_t i = 0; i < r.row_count(); i++) r.rows->remeasure(i);
  }
}

}  // namespace

// Called on each render, so it returns at once when the rows already match the text. Short notes,
// and those past kMaxRichNote that are not parsed at all, are done on the spot; sizes in between
// go to a job.
ReaderState& reader_for_frame(const VaultView& v, const VaultViewEntity& view, const NoteTab& t) {
  ReaderState& r = *t.reader;
  if (r.text && *r.text == t.text && r.rows) return r;
  if (t.text.size() <= kParseInFrameBytes || t.text.size() > kMaxRichNote || !v.app || !v.exec) return reader_of(t);
  // A job for this very text is under way. Until it is done the caller gets the state as it
  // stands, with the previous rows if there are any.
  if (r.pending && *r.pending == t.text) return r;
  r.pending = t.text;
  r.jobs++;
  // The job gets its own copy, since the tab's text may change or go while it runs.
  auto text = std::make_shared<const std::string>(t.text);
  // Held weakly, so a job does not keep the state of a closed tab alive; its result is then
  // dropped.
  std::weak_ptr<ReaderState> state = t.reader;
  ui::spawn_job<VaultView, std::shared_ptr<ReaderParse>>(
      *v.embeds->pool, *v.exec, *v.app, view.downgrade(),
      [text] { return std::make_shared<ReaderParse>(parse_for_reader(*text)); },
      [state, text](VaultView&, Cx& cx, std::shared_ptr<ReaderParse> parsed) {
        auto r = state.lock();
        // A text changed again meanwhile has its own job.
        if (!r || !r->pending || *r->pending != *text) return;
        // Cleared on the first result that fits. If the text went from A to B and back to A, the
        // first job for A is taken and the second finds nothing pending.
        r->pending.reset();
        r->text = *text;
        r->plain = false;
        r->plain_rows.clear();
        r->front_matter = std::move(parsed->front_matter);
        r->blocks = std::move(parsed->blocks);
        r->continued = std::move(parsed->continued);
        fresh_rows(*r);
        cx.notify();
      });
  return r;
}

ReaderState& reader_of(const NoteTab& t) {
  ReaderState& r = *t.reader;
  if (r.text && *r.text == t.text && r.rows) return r;
  // Makes a job still running for an earlier text drop its result instead of replacing what is set
  // here.
  r.pending.reset();
  r.text = t.text;
  r.front_matter.clear();
  r.blocks.clear();
  r.continued.clear();
  r.plain_rows.clear();
  r.plain = t.text.size() > kMaxRichNote;
  if (r.plain) {
    // Lines, and lines longer than a row cut where a character starts.
    std::string_view text = t.text;
    // "a\n\nb" gives the rows 0..1, 2..2 and 3..4: line breaks belong to no row, an empty line has
    // an empty one, and a final line break adds none.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      // The second test lets an empty line through once; the break below ends it.
      for (std::size_t a = at; a < end || a == at;) {
        std::size_t b = std::min(end, a + kPlainRowBytes);
        while (b < end && b > a && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) b--;
        // Stepping back found no character start, so the row is cut at full length: an empty range
        // here would repeat without end.
        if (b == a) b = std::min(end, a + kPlainRowBytes);
        r.plain_rows.emplace_back(a, b);
        if (b >= end) break;
        a = b;
      }
      at = end + 1;
    }
  } else {
    ReaderParse parsed = parse_for_reader(t.text);
    r.front_matter = std::move(parsed.front_matter);
    r.blocks = std::move(parsed.blocks);
    r.continued = std::move(parsed.continued);
  }
  fresh_rows(r);
  return r;
}

// ---- The note pane's operations

ui::Entity<kit::TextInput> ensure_tab_editor(VaultView& v, std::size_t index, Cx& cx) {
  // The index must be in range, as at() throws otherwise. An editor once made is kept for the
  // tab's later switches of mode.
  NoteTab& t = v.tabs.at(index);
  if (t.editor) return *t.editor;
  kit::TextInputOptions o;
  o.multi_line = true;
  o.min_rows = 1;
  o.max_rows = 1 << 20;
  o.fill = true;
  auto input = v.app->create<kit::TextInput>(*v.app, o);
  // The text goes in before the subscription below is made, so filling the editor does not count
  // as an edit.
  put_editor_text(v, input, t.text);
  // A note opens for writing at its start, as it is read: what is shown
  // first is all that is laid out, however long the note or its lines.
  input.update(*v.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_caret(0, c); });
  std::uint64_t id = input.id();
  t.editor_subs.push_back(cx.subscribe<kit::TextInput, ev::Change>(
      input, [id](VaultView& v, const ev::Change& e, Cx& cx) { on_editor_event(v, id, e.text, cx); }));
  t.editor = input;
  return input;
}

void toggle_mode(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph()) return;
  t->editing = !t->editing;
  if (t->editing) {
    auto input = ensure_tab_editor(v, v.active_index, cx);
    focus(v, input.read(*v.app).focus_handle());
  } else {
    // The editor is kept but no longer shown, so the focus goes back to the view.
    focus(v, v.focus_handle);
  }
  cx.notify();
}

void begin_title_edit(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph()) return;
  auto input = single_line(*v.app, "");
  input.update(*v.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(title_of(t->path), c); });
  focus(v, input.read(*v.app).focus_handle());
  TitleEdit edit{t->path, input, {}};
  // Enter and the loss of focus can both arrive for one edit. The first ends it, and the second
  // finds no edit, or one with another input's id, and does nothing.
  auto commit = [](VaultView& v, Cx& cx, std::uint64_t id) {
    if (!v.title_edit || v.title_edit->input.id() != id) return;
    commit_title_edit(v, input_text(v, v.title_edit->input), cx);
  };
  std::uint64_t id = input.id();
  edit.subs.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
      input, [commit, id](VaultView& v, const ev::Enter&, Cx& cx) { commit(v, cx, id); }));
  edit.subs.push_back(cx.subscribe<kit::TextInput, ev::Blur>(
      input, [commit, id](VaultView& v, const ev::Blur&, Cx& cx) { commit(v, cx, id); }));
  v.title_edit = std::move(edit);
  cx.notify();
}

void commit_title_edit(VaultView& v, std::string_view text, Cx& cx) {
  if (!v.title_edit) return;
  // Taken out before the rest of the edit is moved into the deferred call, as the path is needed
  // further down.
  std::string old_path = std::move(v.title_edit->path);
  // Dropped after this handler: the input's own event is being delivered.
  cx.defer([edit = std::make_shared<TitleEdit>(std::move(*v.title_edit))](VaultView&, Cx&) {});
  v.title_edit.reset();
  std::string name(vault::md::text::trim(text));
  // An empty or unchanged name just ends the edit, with no message and no rename.
  if (name.empty() || name == title_of(old_path)) {
    cx.notify();
    return;
  }
  if (!vault::is_valid_note_title(name)) {
    tell(v, fmt::format("“{}” cannot be a note's name: no / \\ : [ ] # ^ | and not starting with a dot.", name));
    cx.notify();
    return;
  }
  // Only unsaved edits go to disk first: rewriting a note as it stands
  // would cost the rename a write and a sync for nothing.
  if (NoteTab* t = v.tab_of(old_path); t && t->dirty) save_tab_text(v, old_path, cx);
  // The note stays in its folder: "a/b.md" renamed to "c" becomes "a/c.md", and at the root
  // "c.md".
  std::string folder = folder_of(old_path);
  std::string new_path = folder.empty() ? fmt::format("{}.md", name) : fmt::format("{}/{}.md", folder, name);
  if (!v.vault) return;
  auto r = vault::rename_note(*v.vault, old_path, new_path, v.resolver->links.get());
  if (!r) {
    tell(v, chain(r.error()));
    cx.notify();
    return;
  }
  vault_changed(v, cx);
  // Every tab is gone through, not just the active one, and so are their back and forward lists: a
  // step back would otherwise lead to a path that is gone.
  for (auto& t : v.tabs) {
    if (t.path == old_path) t.path = new_path;
    for (auto* list : {&t.back, &t.forward})
      for (auto& p : *list)
        if (p == old_path) p = new_path;
  }
  // r lists the notes whose links were rewritten on disk, so open tabs on them are read again.
  // Tabs with unsaved edits are left out, as reading would replace those edits. The tabs' own
  // paths must be updated before this comparison.
  for (std::size_t i = 0; i < v.tabs.size(); i++)
    if (!v.tabs[i].dirty && std::find(r->begin(), r->end(), v.tabs[i].path) != r->end()) reload_tab_text(v, i);
  if (!r->empty()) tell(v, fmt::format("Links updated in {} note{}.", r->size(), r->size() == 1 ? "" : "s"));
  cx.notify();
}

void confirm_delete_note(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph() || !v.window) return;
  auto answer = v.prompt(*v.window, *v.exec, ui::PromptLevel::warning, fmt::format("Delete “{}”?", shown(title_of(t->path))),
                         "It goes to the vault's .trash folder.", {"Delete", "Cancel"});
  // The path is fixed when the question is asked, so the answer applies to that note even if
  // another tab is active by then.
  keep_task(v, wait_delete(cx.app(), cx.weak_entity(), t->path, std::move(answer)));
}
}  // namespace varlith::vault_view
