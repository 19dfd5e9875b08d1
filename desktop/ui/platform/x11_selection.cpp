/*
 * Carries selection data both ways between this program and other X clients, through one hidden
 * window. Going out, write() claims a selection and keeps its entries, and handle() passes
 * requests to serve(), which answers in one property or starts an INCR transfer that the
 * requestor's deletions drive on. Coming in, fetch() queues a conversion, start_next() runs one at
 * a time because they share one property, and finish() hands the result to later_ and starts the
 * next. read() chains such fetches: the target list, then text, then a picture. Events must reach
 * handle(), and tick() must run by deadline(), or a silent owner holds up the queue.
 */
#include "desktop/ui/platform/x11_selection.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kelm/base/utf8.hpp"

namespace ui::x11 {

namespace {

// The picture formats of clipboard entries and their targets.
constexpr std::pair<const char*, const char*> picture_targets[] = {
    {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"tiff", "image/tiff"}};

// How long a requestor may take to delete each piece of an INCR answer.
constexpr auto send_timeout = std::chrono::seconds(5);

struct Property {
  // Stays XCB_NONE when the property does not exist; bytes is then empty.
  xcb_atom_t type = XCB_NONE;
  uint8_t format = 0;
  std::string bytes;
  bool more = false;  // longer than asked for
};

// Copies up to about max bytes of a property. Even with remove set, the server deletes the
// property only when the reply reaches its end, so a caller that sees more has to delete it
// itself.
std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t p, bool remove, size_t max) {
  // The length counts four-byte units, and the extra one reaches past max: a limit of 65536 asks
  // for 16385 units, 65540 bytes. A value of 65538 bytes thus comes whole with more false, which
  // is why callers compare the size as well.
  uint32_t units = uint32_t(std::min<size_t>(max / 4 + 1, UINT32_MAX));
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, remove, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr);
  if (!r) return std::nullopt;
  Property out{r->type, r->format,
               std::string(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r))),
               r->bytes_after > 0};
  std::free(r);
  return out;
}

// Text as received: Latin-1 for STRING, else UTF-8 with each byte that
// starts no valid sequence shown as U+FFFD.
std::string decode_text(const std::string& bytes, bool latin1) {
  std::string out;
  out.reserve(bytes.size());
  if (latin1) {
    // A Latin-1 byte is its own code point: 0xE9 becomes the two bytes C3 A9.
    for (unsigned char ch : bytes) kelm::utf8_append(out, ch);
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    size_t n = kelm::utf8_step(bytes, i);
    // ASCII also advances by one byte, so the high bit tells a stray byte from a plain character.
    if (n == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) out += "\xef\xbf\xbd";
    else out.append(bytes, i, n);
    i += n;
  }
  return out;
}

// UTF-8 as Latin-1, for STRING requests: what Latin-1 lacks becomes '?'.
std::string latin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = kelm::utf8_step(s, i);
    char32_t cp = static_cast<unsigned char>(s[i]);
    // C3 A9 gives 3 << 6 | 0x29 = 0xE9, which fits Latin-1.
    if (n == 2) cp = char32_t((s[i] & 0x1f) << 6 | (s[i + 1] & 0x3f));
    // For longer sequences cp holds just the lead byte. Without the test on n, E2 82 AC would come
    // out as 0xE2 instead of '?'.
    out += n <= 2 && cp <= 0xff ? char(cp) : '?';
    i += n;
  }
  return out;
}

}  // namespace

// The first use of a name waits for a round trip to the server, later ones read the cache. The 0
// passed to xcb_intern_atom has the server create an atom it does not know yet.
xcb_atom_t Atoms::operator()(const std::string& name) {
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  auto cookie = xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data());
  xcb_atom_t a = XCB_ATOM_NONE;
  if (auto* r = xcb_intern_atom_reply(c_, cookie, nullptr)) {
    a = r->atom;
    std::free(r);
  }
  cache_[name] = a;
  return a;
}

Selections::Selections(xcb_connection_t* c, xcb_screen_t* screen, Atoms& atoms, Later later)
    : c_(c), screen_(screen), atoms_(atoms), later_(std::move(later)) {
  window_ = xcb_generate_id(c_);
  // Pieces of an incoming INCR transfer are announced by property changes on this window; without
  // this mask such a fetch would stall until its deadline.
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, 0, window_, screen_->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &mask);
  property_ = atoms_("VARLITH_SELECTION");
  // The core protocol's request size, without BIG-REQUESTS: what every
  // client can take in one piece.
  size_t max = size_t(xcb_get_setup(c_)->maximum_request_length) * 4;
  // maximum_request_length counts four-byte units. With 65535 the product is 262140, below 1 <<
  // 18, and chunk_ is 261116; the rest leaves room for the request's own header.
  chunk_ = std::min<size_t>(max, 1 << 18) - 1024;
}

Selections::~Selections() { xcb_destroy_window(c_, window_); }

xcb_atom_t Selections::atom_of(Selection which) {
  // PRIMARY is predefined by the protocol, CLIPBOARD has to be interned.
  return which == Selection::primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atoms_("CLIPBOARD");
}

// A lost or given up selection keeps its map entry, emptied, so finding the key is not enough: the
// flag decides.
Selections::Owned* Selections::owned(xcb_atom_t selection) {
  auto it = owned_.find(selection);
  return it == owned_.end() || !it->second.owned ? nullptr : &it->second;
}

void Selections::write(Selection which, std::vector<ClipboardItem> items, xcb_timestamp_t time) {
  xcb_atom_t sel = atom_of(which);
  Owned& o = owned_[sel];
  if (items.empty()) {
    if (o.owned) xcb_set_selection_owner(c_, XCB_NONE, sel, time);
    o = {};
  } else {
    xcb_set_selection_owner(c_, window_, sel, time);
    // The server ignores a time older than the selection's last change (a
    // copy handled late, after another program took it): only the owner it
    // names after the request holds the entries.
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, sel), nullptr);
    // Requests on one connection are handled in order, so this reply already reflects the claim
    // above. No reply counts as not taken.
    const bool taken = r && r->owner == window_;
    std::free(r);
    // When the claim fails, entries of an earlier copy go too. The time is kept for serve(), which
    // compares requests with it, and for the TIMESTAMP target.
    o = taken ? Owned{std::move(items), time, true} : Owned{};
  }
  xcb_flush(c_);
}

std::optional<std::pair<std::string, xcb_atom_t>> Selections::convert(const Owned& o, xcb_atom_t target) {
  const std::string* text = nullptr;
  for (auto& it : o.items)
    if (it.text && !text) text = &*it.text;
  if (target == atoms_("TARGETS")) {
    std::vector<xcb_atom_t> list = {atoms_("TARGETS"), atoms_("TIMESTAMP")};
    if (text)
      for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) list.push_back(atoms_(t));
    for (auto& it : o.items)
      if (it.picture)
        for (auto& [format, mime] : picture_targets)
          if (it.picture->format == format) list.push_back(atoms_(mime));
    // Atoms are packed at four bytes each. A text and a PNG picture list six of them, 24 bytes,
    // which serve() turns back into a count of 6.
    return std::pair{std::string(reinterpret_cast<const char*>(list.data()), list.size() * 4), XCB_ATOM_ATOM};
  }
  if (target == atoms_("TIMESTAMP"))
    return std::pair{std::string(reinterpret_cast<const char*>(&o.time), 4), XCB_ATOM_INTEGER};
  if (text && (target == atoms_("UTF8_STRING") || target == atoms_("text/plain;charset=utf-8")))
    return std::pair{*text, target};
  if (text && target == XCB_ATOM_STRING) return std::pair{latin1(*text), XCB_ATOM_STRING};
  // Pictures go out in the format they are stored in, without conversion; a format that convert()
  // does not hold is refused.
  for (auto& it : o.items)
    if (it.picture)
      for (auto& [format, mime] : picture_targets)
        if (it.picture->format == format && target == atoms_(mime)) return std::pair{it.picture->bytes, target};
  return std::nullopt;
}

// Every request gets a notify. Its property stays XCB_NONE for a refusal, so the requestor need
// not wait for its own timeout.
void Selections::serve(const xcb_selection_request_event_t& r) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r.time;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.property = XCB_NONE;
  // Clients older than the ICCCM name no property: the target is one.
  xcb_atom_t prop = r.property == XCB_NONE ? r.target : r.property;
  Owned* o = owned(r.selection);
  // A request from before we owned the selection is for its earlier owner.
  bool current = o && (r.time == XCB_CURRENT_TIME || o->time == 0 || r.time >= o->time);
  if (current) {
    if (auto v = convert(*o, r.target)) {
      auto& [bytes, type] = *v;
      uint8_t format = type == XCB_ATOM_ATOM || type == XCB_ATOM_INTEGER ? 32 : 8;
      // Our own window is left out because handle() takes its property changes for fetches and
      // would not advance an outgoing transfer to it.
      if (format == 8 && bytes.size() > chunk_ && r.requestor != window_) {
        uint32_t size = uint32_t(bytes.size());
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Has to come before the announcement: the requestor's deletion of it asks for the first
        // piece, and without the mask we would not hear of it.
        xcb_change_window_attributes(c_, r.requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, prop, atoms_("INCR"), 32, 1, &size);
        // Nothing is sent yet; offset 0 waits for that first deletion.
        outgoing_.push_back({r.requestor, prop, type, std::move(bytes), 0, SteadyClock::now() + send_timeout});
      } else {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, prop, type, format,
                            uint32_t(bytes.size() / (format / 8)), bytes.data());
      }
      n.property = prop;
    }
  }
  xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(c_);
}

void Selections::send_chunk(Outgoing& o) {
  // With a chunk of 261116, 600000 bytes go as 261116, 261116 and 77768. A further call finds
  // nothing left and writes an empty property, the end mark of INCR.
  size_t n = std::min(chunk_, o.data.size() - o.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, o.requestor, o.property, o.type, 8, uint32_t(n), o.data.data() + o.offset);
  o.offset += n;
  o.deadline = SteadyClock::now() + send_timeout;
  xcb_flush(c_);
}

void Selections::fetch(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time, size_t limit,
                       SteadyClock::duration timeout, std::function<void(Fetched)> done) {
  // The deadline is set when the fetch starts, so time spent waiting in the queue does not count
  // against timeout.
  fetches_.push_back({selection, target, time, limit, timeout, std::move(done)});
  start_next();
}

void Selections::start_next() {
  // While active_ is set, the front of fetches_ is the conversion under way.
  if (active_ || fetches_.empty()) return;
  Fetch& f = fetches_.front();
  active_ = true;
  f.deadline = SteadyClock::now() + f.timeout;
  // Clears what an earlier transfer may have left, so it is not read as this answer.
  xcb_delete_property(c_, window_, property_);
  xcb_convert_selection(c_, window_, f.selection, f.target, property_, f.time);
  xcb_flush(c_);
}

// Removes the front fetch, so a caller's reference to it is dead afterwards: each caller returns
// at once.
void Selections::finish(Fetched result) {
  Fetch f = std::move(fetches_.front());
  fetches_.pop_front();
  active_ = false;
  // Deferred, so a callback that calls fetch() again does not run in the middle of this queue
  // change.
  later_([done = std::move(f.done), result = std::move(result)]() mutable { done(std::move(result)); });
  start_next();
}

void Selections::fetched_notify(const xcb_selection_notify_event_t& n) {
  if (!active_ || fetches_.front().incr) return;
  Fetch& f = fetches_.front();
  // An answer to another conversion, such as one that already timed out, is ignored.
  if (n.selection != f.selection || n.target != f.target) return;
  // A refusal is a success without a value, unlike silence or an unreadable property.
  if (n.property == XCB_NONE) return finish(std::optional<std::string>());
  auto p = get_property(c_, window_, property_, true, f.limit);
  if (!p) return finish(kelm::fail("the selection's owner sent nothing readable"));
  if (p->type == atoms_("INCR")) {
    // Deleting the announcement asked for the first piece.
    f.incr = true;
    f.deadline = SteadyClock::now() + f.timeout;
    return;
  }
  if (p->more || p->bytes.size() > f.limit) {
    // A value read in part is still on the window, since the server deletes only after a full
    // read.
    xcb_delete_property(c_, window_, property_);
    return finish(kelm::fail("the selection's owner sent too much"));
  }
  finish(std::optional<std::string>(std::move(p->bytes)));
}

void Selections::fetched_chunk() {
  Fetch& f = fetches_.front();
  // Asks for what the limit still allows; the min keeps the unsigned subtraction from wrapping.
  auto p = get_property(c_, window_, property_, true, f.limit - std::min(f.limit, f.data.size()));
  if (!p) return finish(kelm::fail("the selection's owner sent nothing readable"));
  // An empty piece ends the transfer.
  if (p->bytes.empty() && !p->more) return finish(std::optional<std::string>(std::move(f.data)));
  if (p->more || f.data.size() + p->bytes.size() > f.limit) {
    xcb_delete_property(c_, window_, property_);
    return finish(kelm::fail("the selection's owner sent too much"));
  }
  f.data += p->bytes;
  // Each piece renews the deadline: timeout bounds the silence between pieces, not the whole
  // transfer.
  f.deadline = SteadyClock::now() + f.timeout;
  xcb_flush(c_);
}

bool Selections::handle(xcb_generic_event_t* ev) {
  // The top bit marks events sent by another client, as selection notifies are; it is masked off
  // to get the plain type.
  switch (ev->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
      if (r->owner != window_) return false;
      serve(*r);
      return true;
    }
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e->owner != window_) return false;
      if (auto it = owned_.find(e->selection); it != owned_.end()) it->second = {};
      return true;
    }
    case XCB_SELECTION_NOTIFY: {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      if (n->requestor != window_) return false;
      fetched_notify(*n);
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p->window == window_) {
        // Our own deletions are reported here too, hence the test for a new value. Before INCR is
        // announced, the selection notify leads to the read instead.
        if (p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE && active_ && fetches_.front().incr) fetched_chunk();
        return true;
      }
      auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                             [&](const Outgoing& o) { return o.requestor == p->window && o.property == p->atom; });
      if (it == outgoing_.end()) return false;
      // Writing a piece also raises an event, with a new value; the next piece waits for the
      // deletion.
      if (p->state != XCB_PROPERTY_DELETE) return true;
      // The last piece is an empty one, after the requestor took the others.
      bool last = it->offset == it->data.size();
      send_chunk(*it);
      if (last) {
        xcb_window_t w = it->requestor;
        outgoing_.erase(it);
        // Another transfer to the same window still needs its deletions reported, so the mask is
        // lifted after the last one.
        if (std::none_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == w; })) {
          uint32_t none = 0;
          xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);
          xcb_flush(c_);
        }
      }
      return true;
    }
    default:
      return false;
  }
}

std::optional<SteadyClock::time_point> Selections::deadline() const {
  // Stays empty when nothing is under way, so no wake-up is needed.
  std::optional<SteadyClock::time_point> best;
  if (active_) best = fetches_.front().deadline;
  for (auto& o : outgoing_)
    if (!best || o.deadline < *best) best = o.deadline;
  return best;
}

void Selections::tick(SteadyClock::time_point now) {
  // Ends at most one fetch per call: finish() starts the next with a fresh deadline.
  if (active_ && fetches_.front().deadline <= now) finish(kelm::fail("the selection's owner did not answer in time"));
  std::erase_if(outgoing_, [&](const Outgoing& o) { return o.deadline <= now; });
}

void Selections::read(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) {
  xcb_atom_t sel = atom_of(which);
  if (Owned* o = owned(sel)) {
    // Our own entries need no trip through the server, but the answer still comes on a later turn,
    // as it does for a fetch.
    later_([items = o->items, done = std::move(done)] { done(items); });
    return;
  }
  auto fail = [](const kelm::Error& e) { return kelm::fail("cannot read the clipboard: " + e.message()); };
  fetch(sel, atoms_("TARGETS"), XCB_CURRENT_TIME, 1 << 16, read_timeout, [this, sel, done, fail](Fetched t) {
    if (!t) return done(fail(t.error()));
    std::vector<xcb_atom_t> targets;
    if (*t) {
      // Whole atoms only: 10 bytes give two, and the odd rest is dropped.
      targets.resize((*t)->size() / 4);
      std::memcpy(targets.data(), (*t)->data(), targets.size() * 4);
    } else {
      targets = {atoms_("UTF8_STRING")};  // an owner that lists nothing may still have text
    }
    auto has = [&](xcb_atom_t a) { return std::find(targets.begin(), targets.end(), a) != targets.end(); };
    xcb_atom_t text = XCB_NONE;
    // Takes the first name on offer, so UTF-8 is preferred and STRING, which cannot hold all
    // characters, is the last resort.
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
      if (text == XCB_NONE && has(atoms_(name))) text = atoms_(name);
    std::string format;
    xcb_atom_t picture = XCB_NONE;
    for (auto& [f, mime] : picture_targets)
      if (picture == XCB_NONE && has(atoms_(mime))) {
        picture = atoms_(mime);
        format = f;
      }
    auto out = std::make_shared<std::vector<ClipboardItem>>();
    // Runs after the text step, or at once without one, so text precedes the picture in the
    // result. A failure here fails the whole read, even when text was already found.
    auto then_picture = [this, sel, picture, format, out, done, fail] {
      if (picture == XCB_NONE) return done(*out);
      fetch(sel, picture, XCB_CURRENT_TIME, clipboard_picture_limit, read_timeout, [format, out, done, fail](Fetched p) {
        if (!p) return done(fail(p.error()));
        // An owner that lists a target but then refuses it just adds no entry.
        if (*p) out->push_back({std::nullopt, ClipboardItem::Picture{format, std::move(**p)}});
        done(*out);
      });
    };
    if (text == XCB_NONE) return then_picture();
    bool is_latin1 = text == XCB_ATOM_STRING;
    fetch(sel, text, XCB_CURRENT_TIME, clipboard_text_limit, read_timeout, [out, then_picture, done, fail, is_latin1](Fetched s) {
      if (!s) return done(fail(s.error()));
      if (*s) out->push_back({decode_text(**s, is_latin1), std::nullopt});
      then_picture();
    });
  });
}

}  // namespace ui::x11
