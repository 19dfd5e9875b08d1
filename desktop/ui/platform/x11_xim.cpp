/*
 * Passes key presses through an X input method server and turns its answers into commits, preedit
 * text and returned keys. key() forwards an event and keeps a copy in pending_; filter() gives
 * incoming messages to the library, whose callbacks run inside that call, and then strikes off the
 * answered keys. A server message counts as the answer to the waiting keys, so spot changes, which
 * are answered too, are counted in values_in_flight_ and hold back later keys. When the oldest key
 * runs out of time, tick() drops the server and replays the keys through the sink.
 */
#include "desktop/ui/platform/x11_xim.hpp"

#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imclient.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelm/base/utf8.hpp"

namespace ui::x11 {

namespace {

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = kelm::utf8_step(s, i);
    auto b = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
    // The lead byte's payload bits are followed by six bits from each further byte. E3 81 8B has n
    // = 3 and gives 0x3000 | 0x40 | 0x0b = 0x304b.
    char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1f) << 6 | (b(1) & 0x3f)
                        : n == 3 ? (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)
                                 : (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    out += cp;
    i += n;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) kelm::utf8_append(out, cp);
  return out;
}

}  // namespace

struct InputMethod::Callbacks {
  static InputMethod& self(void* data) { return *static_cast<InputMethod*>(data); }

  static void opened(xcb_xim_t*, void* data) {
    InputMethod& m = self(data);
    m.open_ = true;
    for (auto& [w, ctx] : m.windows_) {
      // Context ids belong to one connection, so the id and the half-composed text go, while focus
      // and spot stay for created() to send again.
      ctx = Context{0, false, ctx.focused, ctx.spot, {}};
      m.to_create_.push_back(w);
    }
    m.create_next();
  }

  static void created(xcb_xim_t*, xcb_xic_t ic, void* data) {
    InputMethod& m = self(data);
    m.creating_ = false;
    if (!m.to_create_.empty()) {
      xcb_window_t w = m.to_create_.front();
      m.to_create_.pop_front();
      if (auto it = m.windows_.find(w); it != m.windows_.end()) {
        Context& c = it->second;
        c.ic = ic;
        c.ready = true;
        if (c.focused) xcb_xim_set_ic_focus(m.im_, ic);
        // Its answer must not come between keys waiting on theirs.
        if (c.spot && m.pending_.empty()) m.send_spot(c);
        else if (c.spot) m.spot_due_.push_back(w);
      } else {
        xcb_xim_destroy_ic(m.im_, ic, nullptr, nullptr);
      }
    }
    m.create_next();
  }

  // A key the server did not use. Its copy in pending_ is struck off by filter() after this
  // callback has returned.
  static void forward(xcb_xim_t*, xcb_xic_t, xcb_key_press_event_t* ev, void* data) { self(data).sink_.key(ev); }

  static void commit(xcb_xim_t*, xcb_xic_t ic, uint32_t flag, char* str, uint32_t length, uint32_t*, size_t, void* data) {
    InputMethod& m = self(data);
    xcb_window_t w = 0;
    Context* c = m.by_ic(ic, &w);
    if (!c || !(flag & XCB_XIM_LOOKUP_CHARS)) return;
    // The committed text replaces the composition; leftovers here would be edited by the next
    // preedit_draw().
    c->preedit.clear();
    if (WindowHandler* h = m.sink_.handler(w)) h->on_ime_commit(m.text(str, length));
  }

  static void preedit_draw(xcb_xim_t*, xcb_xic_t ic, xcb_im_preedit_draw_fr_t* f, void* data) {
    InputMethod& m = self(data);
    xcb_window_t w = 0;
    Context* c = m.by_ic(ic, &w);
    if (!c) return;
    // status bit 0: no string, the changed range is only removed.
    std::u32string with = f->status & 1 ? std::u32string()
                                        : decode(m.text(reinterpret_cast<const char*>(f->preedit_string), f->length_of_preedit_string));
    // Positions count characters, not bytes, hence UTF-32. Clamping keeps replace() inside the
    // string: in "abc", a change at 1 of length 5 becomes length 2 and replaces "bc".
    size_t first = std::min<size_t>(f->chg_first, c->preedit.size());
    size_t len = std::min<size_t>(f->chg_length, c->preedit.size() - first);
    c->preedit.replace(first, len, with);
    size_t caret = std::min<size_t>(f->caret, c->preedit.size());
    // The handler gets the caret as a byte offset into the UTF-8 text: behind one character of
    // three bytes, caret 1 becomes 3.
    if (WindowHandler* h = m.sink_.handler(w))
      h->on_ime_preedit(encode(c->preedit), encode(std::u32string_view(c->preedit).substr(0, caret)).size());
  }

  static void preedit_done(xcb_xim_t*, xcb_xic_t ic, void* data) {
    InputMethod& m = self(data);
    xcb_window_t w = 0;
    Context* c = m.by_ic(ic, &w);
    if (!c || c->preedit.empty()) return;
    c->preedit.clear();
    if (WindowHandler* h = m.sink_.handler(w)) h->on_ime_preedit("", 0);
  }

  static void disconnected(xcb_xim_t*, void* data) {
    InputMethod& m = self(data);
    m.open_ = false;
    m.creating_ = false;
    m.to_create_.clear();
    for (auto& [w, c] : m.windows_) c = Context{0, false, c.focused, c.spot, {}};
    // pending_ also has copies of the keys in held_, so replaying both would handle the held ones
    // twice. The state is reset first, so the sink runs with no key left waiting.
    auto keys = std::move(m.pending_);
    m.pending_.clear();
    m.held_.clear();
    m.spot_due_.clear();
    m.values_in_flight_ = 0;
    for (auto& p : keys) m.sink_.key(&p.ev);
  }
};

std::unique_ptr<InputMethod> InputMethod::from_environment(xcb_connection_t* c, int screen, Sink sink) {
  const char* mods = std::getenv("XMODIFIERS");
  if (!mods || !std::strstr(mods, "@im=") || !std::strcmp(std::strstr(mods, "@im=") + 4, "")) return nullptr;
  // "none" is how a session says there is no server.
  if (!std::strcmp(std::strstr(mods, "@im=") + 4, "none")) return nullptr;
  return std::make_unique<InputMethod>(c, screen, mods, std::move(sink));
}

InputMethod::InputMethod(xcb_connection_t* c, int screen, const std::string& modifiers, Sink sink)
    : c_(c), screen_(screen), modifiers_(modifiers), sink_(std::move(sink)) {
  xcb_compound_text_init();
  open();
}

InputMethod::~InputMethod() {
  if (im_) {
    xcb_xim_close(im_);
    xcb_xim_destroy(im_);
  }
}

void InputMethod::open() {
  im_ = xcb_xim_create(c_, screen_, modifiers_.c_str());
  if (!im_) return;
  static const xcb_xim_im_callback callbacks = {
      .forward_event = Callbacks::forward,
      .commit_string = Callbacks::commit,
      .preedit_draw = Callbacks::preedit_draw,
      .preedit_done = Callbacks::preedit_done,
      .disconnected = Callbacks::disconnected,
  };
  xcb_xim_set_im_callback(im_, &callbacks, this);
  xcb_xim_set_use_utf8_string(im_, true);
  // Connects whenever the server is (or comes) there.
  xcb_xim_open(im_, Callbacks::opened, true, this);
}

std::string InputMethod::text(const char* s, size_t n) const {
  // open() asks for UTF-8, but the encoding settled with the server decides whether to convert. A
  // failed conversion gives an empty string.
  if (!im_ || xcb_xim_get_encoding(im_) == XCB_XIM_UTF8_STRING) return std::string(s, n);
  size_t len = 0;
  char* u = xcb_compound_text_to_utf8(s, n, &len);
  if (!u) return {};
  std::string out(u, len);
  std::free(u);
  return out;
}

InputMethod::Context* InputMethod::by_ic(uint16_t ic, xcb_window_t* w) {
  for (auto& [id, c] : windows_)
    if (c.ready && c.ic == ic) {
      if (w) *w = id;
      return &c;
    }
  return nullptr;
}

void InputMethod::create_next() {
  // One creation runs at a time: created() is told the context id but no window and goes by the
  // queue, so w stays at the front until the answer.
  if (!open_ || creating_ || to_create_.empty()) return;
  xcb_window_t w = to_create_.front();
  uint32_t style = XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing;
  creating_ = xcb_xim_create_ic(im_, Callbacks::created, this, XCB_XIM_XNInputStyle, &style, XCB_XIM_XNClientWindow, &w,
                                XCB_XIM_XNFocusWindow, &w, nullptr);
  if (!creating_) to_create_.pop_front();
}

void InputMethod::add_window(xcb_window_t w) {
  windows_[w] = {};
  to_create_.push_back(w);
  create_next();
}

void InputMethod::forget(xcb_window_t w) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  if (it->second.ready && open_) xcb_xim_destroy_ic(im_, it->second.ic, nullptr, nullptr);
  windows_.erase(it);
  std::erase(to_create_, w);
}

void InputMethod::focus(xcb_window_t w, bool in) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  it->second.focused = in;
  if (!open_ || !it->second.ready) return;
  if (in) xcb_xim_set_ic_focus(im_, it->second.ic);
  else xcb_xim_unset_ic_focus(im_, it->second.ic);
  xcb_flush(c_);
}

void InputMethod::send_spot(const Context& c) {
  xcb_point_t p{c.spot->first, c.spot->second};
  xcb_xim_nested_list nested = xcb_xim_create_nested_list(im_, XCB_XIM_XNSpotLocation, &p, nullptr);
  auto answered = [](xcb_xim_t*, xcb_xic_t, void* data) {
    auto& m = *static_cast<InputMethod*>(data);
    if (m.values_in_flight_ > 0) --m.values_in_flight_;
    m.send_held();
  };
  // Counted, not flagged: each window's context sends its own when made, and
  // a second answer taken for the server's answer to a key dropped the key.
  if (xcb_xim_set_ic_values(im_, c.ic, answered, this, XCB_XIM_XNPreeditAttributes, &nested, nullptr))
    ++values_in_flight_;
  std::free(nested.data);
  xcb_flush(c_);
}

void InputMethod::spot(xcb_window_t w, int16_t x, int16_t y) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  if (it->second.spot == std::pair{x, y}) return;
  // Kept even when it cannot be sent yet. spot_due_ lists windows, not positions, so a spot moving
  // from 10,20 to 12,20 while a key waits is sent once, as 12,20.
  it->second.spot = std::pair{x, y};
  if (!open_ || !it->second.ready) return;
  if (pending_.empty() && !values_in_flight_) send_spot(it->second);
  else if (std::find(spot_due_.begin(), spot_due_.end(), w) == spot_due_.end()) spot_due_.push_back(w);
}

bool InputMethod::filter(xcb_generic_event_t* ev) {
  // Read before the call, since the answer to a spot change lowers the count inside it. A fall
  // from 1 to 0 there must not pass for an answer to a key.
  int values_before = values_in_flight_;
  if (!im_ || !xcb_xim_filter_event(im_, ev)) return false;
  // The server spoke while only keys waited on it: it has dealt with them.
  if (!values_before && !values_in_flight_) {
    // Held keys are the newest in pending_ and have not been sent, so they stay: with five pending
    // and two held, the first three go.
    pending_.erase(pending_.begin(), pending_.end() - std::ptrdiff_t(std::min(pending_.size(), held_.size())));
    if (pending_.empty() && !spot_due_.empty()) {
      auto due = std::move(spot_due_);
      spot_due_.clear();
      for (xcb_window_t w : due)
        if (auto it = windows_.find(w); it != windows_.end() && it->second.ready && it->second.spot)
          send_spot(it->second);
    }
  }
  return true;
}

bool InputMethod::key(xcb_key_press_event_t* ev) {
  auto it = windows_.find(ev->event);
  if (!open_ || it == windows_.end() || !it->second.ready) return false;
  // A new key also queues behind keys already held, or it would overtake them and letters would
  // change places.
  if (values_in_flight_ || !held_.empty()) {
    held_.push_back(*ev);
  } else {
    if (!xcb_xim_forward_event(im_, it->second.ic, ev)) return false;
    xcb_flush(c_);
  }
  // Held keys are stamped as well, so the wait for a spot's answer counts towards answer_timeout.
  pending_.push_back({*ev, std::chrono::steady_clock::now()});
  return true;
}

void InputMethod::send_held() {
  while (!held_.empty() && !values_in_flight_ && open_) {
    xcb_key_press_event_t ev = held_.front();
    held_.pop_front();
    auto it = windows_.find(ev.event);
    if (it == windows_.end() || !it->second.ready || !xcb_xim_forward_event(im_, it->second.ic, &ev)) sink_.key(&ev);
  }
  xcb_flush(c_);
}

std::optional<std::chrono::steady_clock::time_point> InputMethod::deadline() const {
  if (pending_.empty()) return std::nullopt;
  // Keys are appended in order of time, so the front one expires first: sent at 1000 ms, it is due
  // at 1500 ms.
  return pending_.front().sent + answer_timeout;
}

void InputMethod::tick(std::chrono::steady_clock::time_point now) {
  if (!pending_.empty() && pending_.front().sent + answer_timeout <= now) give_up();
}

void InputMethod::give_up() {
  if (!logged_) {
    std::fprintf(stderr, "the input method did not answer within 500ms: typing goes on without it\n");
    logged_ = true;
  }
  auto keys = std::move(pending_);
  pending_.clear();
  held_.clear();
  spot_due_.clear();
  values_in_flight_ = 0;
  xcb_xim_close(im_);
  xcb_xim_destroy(im_);
  // With im_ null and open_ false, filter() and key() return false from here on. Only the
  // constructor runs open(), so the server is not tried again.
  im_ = nullptr;
  open_ = false;
  creating_ = false;
  to_create_.clear();
  for (auto& [w, c] : windows_) c = Context{0, false, c.focused, c.spot, {}};
  for (auto& p : keys) sink_.key(&p.ev);
}

}  // namespace ui::x11
