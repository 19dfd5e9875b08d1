/*
 * Each page keeps its state in members and builds a new element tree from them on every render, so
 * what a handler stores shows up in the next frame. The handlers in the tree change that state,
 * ask for a refresh where the picture changes and report what happened as one JSON line through
 * say_. The layout and built methods go the other way: they read positions or row counts back from
 * a frame that was already laid out, so a page has to be rendered before they have anything to
 * tell. Handlers and subscriptions capture the page's this pointer, so a page must stay at its
 * address while its elements, subscriptions or pending pickers live.
 */
#include "desktop/kit/gallery_pages.hpp"

#include <cmath>

#include "desktop/kit/input.hpp"

#include "desktop/ui/test/testkit.hpp"

namespace kit::gallery {

using namespace ui;
using ui::test::json_quote;

Controls::Controls(App& app, Executor& exec, Say say)
    : app_(app), exec_(exec), say_(std::move(say)), menu_focus_(app.focus_handle()) {
  // render hands these out by position: 0 to 2 to the buttons, 3 to the switch, 4 to 6 to the
  // segments, 7 and 8 to the stepper. Making them once here gives a control the same handle in
  // each frame, so the focus outlives the rebuilt elements. A new focusable control needs a larger
  // count here and a fixed index there.
  for (int i = 0; i < 9; i++) focus_.push_back(app.focus_handle());
}

// Has to be called repeatedly, since nothing else looks at the receiver. try_take yields two
// layers: the outer optional is empty while no answer has come, the inner one is empty when the
// prompt was dismissed without a button. Button 1 gives {"prompt":1}, Escape gives
// {"prompt":null}.
void Controls::poll() {
  if (!answer_) return;
  auto r = answer_->try_take();
  if (!r) return;
  // The receiver goes before the report, so an answer is told once and later polls return at the
  // first line.
  answer_.reset();
  say_(std::string("{\"prompt\":") + (*r ? std::to_string(**r) : "null") + "}");
}

Element Controls::render(AppWindow& win) {
  App& app = win.app();
  const Theme& th = theme(app);
  // The id is copied into the handler, which runs long after render has returned and its locals
  // are gone.
  auto clicked = [this](std::string id) {
    return [this, id](const Click&, EventContext&) { say_("{\"click\":" + json_quote(id) + "}"); };
  };
  // Copies its arguments for the same reason. A click stores the new receiver in answer_ for poll
  // to watch; it replaces the one before, so one prompt is followed at a time.
  auto ask = [this](PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons) {
    return [=, this](const Click&, EventContext& cx) {
      answer_ = prompt(cx.window, exec_, level, message, detail, buttons);
    };
  };
  ScrollArea rows("list", list_);
  // The row height is given twice, as 24 in the element and as 24 to rows(), and the two must
  // agree. 50 rows of 24 px make 1200 px; less the 200 px of the area, the list scrolls by at most
  // 1000. shrink(0) keeps the rows at their height instead of squeezing them into the area.
  rows.rows(50, [&th](size_t i) -> std::optional<Element> {
    // The hover colour is copied into its closure, which is kept with the element, while th itself
    // is a local reference of render.
    return div().id(element_id("row", i)).h(px(24)).flex_row().items(Align::center).p(px(4)).shrink(0)
        .hover([c = th.list_hover](Style& s) { s.background = c; })
        .child(text("Row " + std::to_string(i)));
  }, 24);
  Element list = rows.render(win).w(px(300)).h(px(200)).bg(th.panel).rounded(4);
  // This frame is not laid out yet, so the anchor comes from an earlier one. In the first frame
  // there is none and the empty rectangle stands in; the menu is closed then, and opening it takes
  // a click on a button that has been laid out.
  Rect anchor = win.bounds_of("menu-button").value_or(Rect{});
  // The third field disables m-paste and the fourth makes the unnamed entry a separator. Both
  // callbacks clear menu_.open themselves, because the next render passes menu_ to the menu again.
  // A pick says menu_pick and nothing about closing, whereas leaving without a pick says closed.
  MenuOptions menu_options{"menu",
                           {{"m-copy", "Copy"}, {"m-paste", "Paste", true}, {"", "", false, true}, {"m-about", "About"}},
                           anchor,
                           menu_focus_,
                           [this](const std::string& id, EventContext& cx) {
                             menu_.open = false;
                             say_("{\"menu_pick\":" + json_quote(id) + "}");
                             cx.window.refresh();
                           },
                           [this](EventContext& cx) {
                             menu_.open = false;
                             say_("{\"menu\":\"closed\"}");
                             cx.window.refresh();
                           }};
  return div().id("page").flex_col().gap(12).p(px(16)).size(pct(100), pct(100)).bg(th.background)
      .text_color(th.foreground).font(th.font_family).text_size(px(th.font_size))
      .child(div().flex_row().gap(8)
                 .child(Button("b-primary").label("Save").variant(Variant::primary).on_click(clicked("b-primary"))
                            .tooltip([](AppWindow& w) { return tip(w.app(), "Save it (Ctrl+S)"); }).focus(focus_[0]).render(app))
                 .child(Button("b-ghost").label("Ghost").variant(Variant::ghost).on_click(clicked("b-ghost")).focus(focus_[1])
                            .render(app))
                 .child(Button("b-off").label("Off").disabled().on_click(clicked("b-off")).focus(focus_[2]).render(app)))
      .child(div().flex_row().child(switch_control(app, "sw", sw_, [this](bool on, EventContext& cx) {
        // The switch draws the value it is given at render, so the new one must be stored before
        // the refresh or the control would show its old position.
        sw_ = on;
        say_(std::string("{\"switch\":\"sw\",\"on\":") + (on ? "true" : "false") + "}");
        cx.window.refresh();
      }, false, focus_[3])))
      .child(div().flex_row().child(segmented(app, "seg", {"System", "Dark", "Light"}, seg_, [this](size_t i, EventContext& cx) {
        seg_ = i;
        say_("{\"segment\":\"seg\",\"index\":" + std::to_string(i) + "}");
        cx.window.refresh();
      }, {focus_[4], focus_[5], focus_[6]})))
      .child(div().flex_row().child(stepper(app, "st", std::to_string(value_), [this](int by, EventContext& cx) {
        // The event tells the step and not the new total: st-0 sends -1, which takes the initial 3
        // to 2 and prints "by":-1.
        value_ += by;
        say_("{\"step\":\"st\",\"by\":" + std::to_string(by) + "}");
        cx.window.refresh();
      }, {focus_[7], focus_[8]})))
      .child(div().flex_row().gap(8)
                 .child(Button("menu-button").label("Menu").on_click([this](const Click&, EventContext& cx) {
                   // A highlight left from an earlier opening is reset to -1, which is no item's
                   // index, and the focus moves to the menu's own handle so that keys go there and
                   // not to the button.
                   menu_.open = true;
                   menu_.highlight = -1;
                   cx.window.focus(menu_focus_);
                   say_("{\"menu\":\"open\"}");
                 }).render(app))
                 .child(menu(app, menu_, menu_options))
                 .child(Button("outside").label("Outside").on_click(clicked("outside")).render(app))
                 .child(Button("ask").label("Ask").on_click(ask(PromptLevel::warning, "Close this pane?",
                                                                "Still running in this window: vim", {"Close", "Cancel"}))
                            .render(app))
                 .child(Button("ask-critical").label("End session").on_click(ask(PromptLevel::critical,
                                                                                  "End session \u201cmain\u201d?", "",
                                                                                  {"End session", "Cancel"}))
                            .render(app)))
      .child(std::move(list));
}

namespace {
// Shared by render, which draws at this size, and layout, which computes the geometry again from
// it. With two different sizes the reported ticks would no longer lie where they are drawn.
constexpr Size chart_size{600, 150};

// %g gives up to six significant digits and drops trailing zeros, so 600 prints as 600 and 16.5 as
// 16.5. The longest such text is far below 32 bytes.
std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", double(v));
  return buf;
}
}  // namespace

// The series is filled once and its colours are copied from the theme at this moment; render reads
// the theme afresh just for the background and the font.
Chart::Chart(App& app) : app_(app) {
  const Theme& t = theme(app);
  ChartSeries s{{}, t.primary, {t.primary.r, t.primary.g, t.primary.b, 0.3f}, true};
  for (int i = 0; i < 100; i++) {
    data_.labels.push_back(std::to_string(i) + "m");
    // A sine of height 30 around 40 with a sawtooth of 0 to 6 on top, so the values stay between
    // 10 and 76. Point 0 is 40; point 12 is 40 + 30 * sin(1.5) + 5, about 74.9. The data is the
    // same in each run, which keeps shots comparable.
    s.values.push_back(40 + 30 * std::sin(float(i) / 8) + float(i % 7));
  }
  data_.series.push_back(std::move(s));
  // With 100 points this puts ticks under points 0, 24, 48, 72 and 96.
  data_.tick_margin = 24;
}

Element Chart::render(AppWindow& w) {
  const Theme& th = theme(w.app());
  return div().id("page").flex_col().p(px(16)).size(pct(100), pct(100)).bg(th.background).font(th.font_family)
      .child(area_chart(app_, "chart", data_, chart_size));
}

// Computes the geometry anew instead of asking the drawn element for it, which works because data_
// and chart_size are the very inputs render uses.
std::optional<std::string> Chart::layout(AppWindow& w, const std::string& id) const {
  auto b = w.bounds_of(id);
  if (id != "chart" || !b) return std::nullopt;
  ChartGeometry g = chart_geometry(data_, chart_size);
  // The geometry is relative to the chart's own corner; adding the element's position turns it
  // into window coordinates. Width and height need no shift.
  std::string out = "{\"plot\":[" + num(b->x + g.plot.x) + "," + num(b->y + g.plot.y) + "," + num(g.plot.w) + "," +
                    num(g.plot.h) + "],\"ticks\":[";
  for (size_t i = 0; i < g.ticks.size(); i++)
    out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(g.ticks[i].index) + ",\"x\":" + num(b->x + g.ticks[i].x) + "}";
  return out + "]}";
}

// The tests depend on this text: the order heading, paragraph, code, list, quote, table, the
// single link, and a paragraph short enough to fit one line at 700 px. A changed block or sentence
// changes what they expect.
const char* MarkdownPage::sample =
    "# Kit sample\n"
    "A paragraph with **bold**, *italic*, `code` and a [link](https://example.com/a).\n"
    "\n"
    "```\n"
    "let x = 1;\n"
    "```\n"
    "\n"
    "- one\n"
    "- two\n"
    "\n"
    "> quoted\n"
    "\n"
    "| a | b |\n"
    "|---|---|\n"
    "| 1 | 2 |\n";

MarkdownPage::MarkdownPage(App& app, Say say, std::optional<std::string> file_text)
    : app_(app), say_(std::move(say)), file_(std::move(file_text)) {
  init(app);
}

Element MarkdownPage::render(AppWindow& w) {
  const Theme& th = theme(w.app());
  // The choice hangs on whether a text was given, not on its length, so an empty file still gets
  // the scrolling view. Growing from a basis of 0 with a minimum height of 0 ties the view to the
  // page's height; sized by its content it would be as tall as the whole document and have nothing
  // to scroll.
  if (file_)
    return div().id("page").flex_col().p(px(16)).size(pct(100), pct(100)).bg(th.background)
        .child(markdown("md", *file_)
                   .scrolled()
                   .on_link([this](const std::string& url, EventContext&) { say_("{\"link\":" + json_quote(url) + "}"); })
                   .render(w)
                   .grow(1).basis(px(0)).min_h(px(0)));
  // Both forms use the id md, so the same commands reach either. This one is selectable and takes
  // its natural height at a fixed width.
  return div().id("page").flex_col().p(px(16)).size(pct(100), pct(100)).bg(th.background)
      .child(markdown("md", sample)
                 .selectable()
                 .on_link([this](const std::string& url, EventContext&) { say_("{\"link\":" + json_quote(url) + "}"); })
                 .render(w)
                 .w(px(700)));
}

namespace {
std::string rect_json(const Rect& r) { return "[" + num(r.x) + "," + num(r.y) + "," + num(r.w) + "," + num(r.h) + "]"; }

// Collects the targets depth first, a block's own runs before its children, which is the order in
// which layout meets the text elements. A negative link marks a run without one; otherwise it is
// an index into d.links. The list gets one entry per linked run, so a target can occur more than
// once.
void link_urls(const MdBlock& b, const MdDocument& d, std::vector<std::string>& out) {
  for (const MdRun& r : b.runs)
    if (r.link >= 0) out.push_back(d.links[size_t(r.link)]);
  for (const MdBlock& c : b.children) link_urls(c, d, out);
}

// The box around bytes [s, e) of a laid-out text element.
Rect range_box(const Element& t, size_t s, size_t e) {
  // Text on a single line was shaped as a whole, so s and e index straight into it and the box is
  // one line high.
  if (t.shaped) {
    float x0 = t.shaped->x_for_index(s), x1 = t.shaped->x_for_index(e);
    return {t.bounds.x + x0, t.bounds.y, x1 - x0, t.line_height};
  }
  // Wrapped text is a list of lines that each cover their own byte range. The result is the
  // smallest box around the pieces, so for a range over two lines it also covers words outside the
  // range.
  std::optional<Rect> box;
  for (size_t k = 0; k < t.wrapped.size(); k++) {
    const WrappedLine& l = t.wrapped[k];
    // Cuts the range to this line. For [10, 30) over lines [0, 20) and [20, 45) the pieces are
    // [10, 20) and [20, 30); a line the range merely touches at its end gives a >= b and is
    // skipped.
    size_t a = std::max(s, l.start), b = std::min(e, l.end);
    if (a >= b) continue;
    // A line counts its bytes from its own start: the second piece of that example asks for 0 and
    // 10, not 20 and 30.
    float x0 = l.line->x_for_index(a - l.start), x1 = l.line->x_for_index(b - l.start);
    Rect r{t.bounds.x + x0, t.bounds.y + float(k) * t.line_height, x1 - x0, t.line_height};
    if (!box) box = r;
    else {
      // All four edges are taken from the old box before it is overwritten, since its width and
      // height depend on its old corner.
      float left = std::min(box->x, r.x), top = std::min(box->y, r.y);
      float right = std::max(box->x + box->w, r.x + r.w), bottom = std::max(box->y + box->h, r.y + r.h);
      box = Rect{left, top, right - left, bottom - top};
    }
  }
  // A range that meets no line gives an empty box at the element's corner.
  return box.value_or(Rect{t.bounds.x, t.bounds.y, 0, 0});
}
}  // namespace

// Pairs the laid-out nodes with the parsed document by order alone, first the blocks and then the
// links, since the nodes carry neither a block's kind nor a link's target here.
std::optional<std::string> MarkdownPage::layout(AppWindow& w, const std::string& id) const {
  const FrameNode* n = w.find(id);
  auto doc = markdown_document(w, id);
  if (!n || !doc) return std::nullopt;
  const auto& nodes = w.nodes();
  // The subtraction gives an index because find returns a pointer into the same array that nodes()
  // returns.
  size_t i = size_t(n - nodes.data());
  std::string out = "{\"blocks\":[";
  size_t k = 0;
  // Nodes lie in depth-first order and end is one past a node's subtree, so jumping to end visits
  // direct children alone. With the view at 5 and its first child at 6 ending at 9, the next child
  // is 9. The bound on k keeps the lookup inside the document's blocks.
  for (size_t j = i + 1; j < n->end && k < doc->root.children.size(); j = nodes[j].end) {
    // continue still takes the jump to the next sibling but leaves k alone; counting this node
    // would give each later block the kind of its neighbour.
    if (nodes[j].element->style.position == Position::absolute) continue;  // the selection's highlight
    out += std::string(k ? "," : "") + "{\"kind\":" + json_quote(md_kind_name(doc->root.children[k])) +
           ",\"bounds\":" + rect_json(nodes[j].element->bounds) + "}";
    k++;
  }
  out += "],\"links\":[";
  std::vector<std::string> urls;
  link_urls(doc->root, *doc, urls);
  size_t u = 0;
  // This walk steps by one, as links can sit at any depth, for instance in a list item or a table
  // cell. The n-th clickable range met gets the n-th collected target.
  for (size_t j = i + 1; j < n->end; j++) {
    const Element& e = *nodes[j].element;
    if (e.kind != ElementKind::text) continue;
    for (const ClickableRange& r : e.extras().clickable) {
      // Guards the lookup if there are more clickable ranges than targets; the surplus ones are
      // left out.
      if (u >= urls.size()) break;
      out += std::string(u ? "," : "") + "{\"url\":" + json_quote(urls[u]) + ",\"bounds\":" +
             rect_json(range_box(e, r.start, r.end)) + "}";
      u++;
    }
  }
  return out + "]}";
}

const std::vector<std::string> InputPage::fonts = {"Arial", "DejaVu Sans Mono", "Geist Mono", "MesloLGS NF", "Noto Serif"};

// The inputs and the select are entities made once, so their text and choice live on between
// frames while render builds new elements over them. The select starts at index 0, which is Arial.
InputPage::InputPage(App& app, Say say)
    : app_(app),
      say_(std::move(say)),
      name_(app.create<TextInput>(app, TextInputOptions{.placeholder = "Your name"})),
      notes_(app.create<TextInput>(app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8})),
      font_(app.create<Select>(app, fonts, std::optional<size_t>(0))) {
  init(app);
  std::vector<KeyBindingSpec> enter;
  enter.push_back({"shift-enter", input_enter(true), "Input"});
  (void)app.keymap().add(std::move(enter));
  watch("name", name_);
  watch("notes", notes_);
  // The payload arrives as an untyped pointer, so the cast has to name the same type as the
  // typeid; nothing checks that they match. The subscriptions are held in subs_ for as long as the
  // page lives.
  subs_.push_back(app.subscribe_raw(font_.id(), typeid(select_event::Confirm), [this](const void* e, App&) {
    say_("{\"select\":\"font\",\"confirm\":" + json_quote(static_cast<const select_event::Confirm*>(e)->text) + "}");
  }));
}

void InputPage::watch(const std::string& id, const Entity<TextInput>& e) {
  // The part common to all four events, built once and copied into the handlers, which append the
  // rest: {"input":"name","event": followed by "focus"} and so on.
  std::string head = "{\"input\":" + json_quote(id) + ",\"event\":";
  subs_.push_back(app_.subscribe_raw(e.id(), typeid(input_event::Change), [this, head](const void* ev, App&) {
    say_(head + "\"change\",\"text\":" + json_quote(static_cast<const input_event::Change*>(ev)->text) + "}");
  }));
  subs_.push_back(app_.subscribe_raw(e.id(), typeid(input_event::Enter), [this, head](const void* ev, App&) {
    say_(head + "\"enter\",\"secondary\":" + (static_cast<const input_event::Enter*>(ev)->secondary ? "true" : "false") + "}");
  }));
  subs_.push_back(app_.subscribe_raw(e.id(), typeid(input_event::Focus), [this, head](const void*, App&) { say_(head + "\"focus\"}"); }));
  subs_.push_back(app_.subscribe_raw(e.id(), typeid(input_event::Blur), [this, head](const void*, App&) { say_(head + "\"blur\"}"); }));
  // An observer hears of any change of the entity, so the last marked text is kept per id and an
  // unchanged one is dropped. An emptied one is stored without a report: k, nothing, k again
  // prints two lines, where without that store the second k would be taken for old.
  subs_.push_back(app_.observe_raw(e.id(), [this, id, e](App& app) {
    const std::string& m = e.read(app).marked();
    if (m == preedit_[id]) return;
    preedit_[id] = m;
    if (!m.empty()) say_("{\"preedit\":" + json_quote(m) + "}");
  }));
}

const Entity<TextInput>* InputPage::input(const std::string& id) const {
  return id == "name" ? &name_ : id == "notes" ? &notes_ : nullptr;
}

// Three outcomes: an error, a result without a value when nothing was chosen, which prints null,
// and the chosen paths. Both the open and the save picker end here, so a saved name is also
// printed as a list.
void InputPage::picked(PickResult r) {
  if (!r) return say_("{\"pick_error\":" + json_quote(r.error().message()) + "}");
  if (!*r) return say_("{\"picked\":null}");
  std::string out = "{\"picked\":[";
  for (size_t i = 0; i < (*r)->size(); i++) out += (i ? "," : "") + json_quote((**r)[i]);
  say_(out + "]}");
}

void InputPage::print_clipboard() {
  // The answer comes through a callback, so this line may be printed after the method has
  // returned.
  app_.platform().read_clipboard(Selection::clipboard, [this](kelm::Result<std::vector<ClipboardItem>> r) {
    if (!r) return say_("{\"clipboard_error\":" + json_quote(r.error().message()) + "}");
    std::string out = "{\"clipboard\":[";
    for (size_t i = 0; i < r->size(); i++) {
      const ClipboardItem& it = (*r)[i];
      out += i ? "," : "";
      // A picture wins over a text in the same entry, and its size is printed in place of its
      // bytes. An entry with neither prints an empty text.
      if (it.picture) out += "{\"picture\":" + json_quote(it.picture->format) + ",\"bytes\":" + std::to_string(it.picture->bytes.size()) + "}";
      else out += "{\"text\":" + json_quote(it.text.value_or("")) + "}";
    }
    say_(out + "]}");
  });
}

Element InputPage::render(AppWindow& w) {
  App& app = w.app();
  const Theme& th = theme(app);
  // Options are copied into the handler, and the picker opens on the click, its result going to
  // picked later through the inner callback.
  auto pick = [this](PickOptions o) {
    return [this, o](const Click&, EventContext& cx) {
      cx.app.platform().pick_paths(cx.window.native(), o, [this](PickResult r) { picked(std::move(r)); });
    };
  };
  Element zone = div().id("drop-zone").size(px(300), px(120)).rounded(6).border(1, th.border, BorderStyle::dashed)
                     .flex_row().items(Align::center).justify(Justify::center).child(text("Drop files here"))
                     .on_drop<ExternalPaths>([this](const ExternalPaths& p, EventContext&) {
                       std::string out = "{\"drop\":\"drop-zone\",\"paths\":[";
                       for (size_t i = 0; i < p.paths.size(); i++) out += (i ? "," : "") + json_quote(p.paths[i]);
                       say_(out + "]}");
                     }, [c = th.primary](Style& s) { s.border_color = c; s.border_style = BorderStyle::solid; });
  return div().id("page").flex_col().gap(12).p(px(16)).size(pct(100), pct(100)).bg(th.background)
      .text_color(th.foreground).font(th.font_family).text_size(px(th.font_size))
      .child(TextInput::render(name_, w, "name").w(px(240)))
      .child(TextInput::render(notes_, w, "notes").w(px(360)))
      .child(Select::render(font_, w, "font"))
      .child(std::move(zone))
      .child(div().flex_row().gap(8)
                 .child(Button("pick-files").label("Import…").on_click(pick({"Import", false, true})).render(app))
                 .child(Button("pick-folder").label("Folder…").on_click(pick({"Choose a folder", true, false})).render(app))
                 .child(Button("save-as").label("Save as…").on_click([this](const Click&, EventContext& cx) {
                   cx.app.platform().pick_save_path(cx.window.native(), {"Save as", "", "notes.txt"},
                                                    [this](PickResult r) { picked(std::move(r)); });
                 }).render(app)));
}

ListPage::ListPage(App& app, Say say) : app_(app), say_(std::move(say)) {
  // vlines_ holds one line count per row of vstate_, and the row builder indexes it without a
  // check, so both must always have the same length. Row 0 gets 1 line, row 19 gets 20 and row 20
  // gets 1 again.
  for (size_t i = 0; i < vstate_.count(); i++) vlines_.push_back(1 + int(i % 20));
  // Keeps the view at the end when rows are appended while it is there; scrolled up, the view
  // stays where it is.
  vstate_.set_follow_bottom(true);
}

// Builds a row for either list. Entering and clicking print the same line, and leaving prints
// nothing, so a click that first brings the pointer to a row gives two equal lines. The padding is
// just left and right: a row stays exactly 20 px per line of text.
Element ListPage::row(const std::string& id, size_t i, std::vector<Element> lines) {
  const Theme& th = theme(app_);
  auto said = [this, i] { say_("{\"row\":" + std::to_string(i) + "}"); };
  return div().id(id).flex_col().with([](Style& s) { s.padding.left = s.padding.right = px(8); }).hover([c = th.list_hover](Style& s) { s.background = c; })
      .on_hover([said](bool on, EventContext&) { if (on) said(); })
      .on_click([said](const MouseEvent&, EventContext&) { said(); })
      .children_from(std::move(lines));
}

Element ListPage::render(AppWindow& w) {
  const Theme& th = theme(w.app());
  Element u = ScrollArea("ulist", uhandle_)
                  .viewport(uniform_list(w, "rows", uhandle_, ucount_, [this](size_t i) -> std::optional<Element> {
                    std::vector<Element> line;
                    line.push_back(text("row " + std::to_string(i)).h(px(20)));
                    return row(element_id("u", i), i, std::move(line));
                  }))
                  .render(w.app());
  Element v = ScrollArea("vlist", vstate_.handle())
                  .viewport(list(w, "rows", vstate_, [this](size_t i) -> std::optional<Element> {
                    std::vector<Element> lines;
                    // The count is read when the row is built, which is why grow has to change
                    // vlines_ as well as have the row measured again.
                    for (int k = 0; k < vlines_[i]; k++)
                      lines.push_back(text("row " + std::to_string(i) + " line " + std::to_string(k + 1)).h(px(20)));
                    return row(element_id("v", i), i, std::move(lines));
                  }))
                  .render(w.app());
  // Two lists of 390, the gap of 10 and twice the padding of 5 fill a width of 800.
  return div().id("page").flex_row().gap(10).p(px(5)).size(pct(100), pct(100)).bg(th.background)
      .text_color(th.foreground).font(th.font_family).text_size(px(th.font_size))
      .child(std::move(u).w(px(390)).h(pct(100)))
      .child(std::move(v).w(px(390)).h(pct(100)));
}

bool ListPage::scroll_to(const std::string& list, size_t i, ScrollStrategy how) {
  // h is a copy of the handle, so scrolling works because copies refer to the same scroll state as
  // the one given to render.
  ScrollHandle h = list == "ulist" ? uhandle_ : list == "vlist" ? vstate_.handle() : ScrollHandle();
  if (list != "ulist" && list != "vlist") return false;
  h.scroll_to_item(i, how);
  return true;
}

// Refuses ulist, whose rows share one height, a row past the end and a count below 1. The new
// count is stored before the row is measured again.
bool ListPage::grow(const std::string& list, size_t i, int lines) {
  if (list != "vlist" || i >= vlines_.size() || lines < 1) return false;
  vlines_[i] = lines;
  vstate_.remeasure(i);
  return true;
}

bool ListPage::append(const std::string& list, size_t n) {
  // Uniform rows have no state of their own, so raising the count is enough.
  if (list == "ulist") return ucount_ += n, true;
  if (list != "vlist") return false;
  // The size is read before the push and is thus the new row's index, which carries the
  // constructor's pattern on: row 10000 gets 1 + 10000 % 20 = 1 line. The counts are added before
  // the splice tells the list of the rows, so no row is known without its count.
  for (size_t k = 0; k < n; k++) vlines_.push_back(1 + int(vlines_.size() % 20));
  vstate_.splice(vstate_.count(), 0, n);
  return true;
}

std::optional<std::string> ListPage::built(const std::string& list) const {
  // Unknown names must leave here, since the choice below takes whatever is not ulist for vlist.
  if (list != "ulist" && list != "vlist") return std::nullopt;
  const ScrollHandle::Rows& r = list == "ulist" ? uhandle_.rows() : vstate_.handle().rows();
  return "{\"built\":" + std::to_string(r.built) + ",\"first\":" + std::to_string(r.first) +
         ",\"last\":" + std::to_string(r.last) + "}";
}

}  // namespace kit::gallery
