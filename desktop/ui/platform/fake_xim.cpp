// kit-fake-xim [--silent]: an XIM server named "kittest" for the tests. k
// and a compose: each shows the composition so far ("ka"); space commits
// "か" for "ka" (the composition itself otherwise); every other key is given
// back. Prints {"ready":true} once it serves and {"spot":[x,y]} whenever a
// client moves its spot. --silent takes keys and never answers them, as a
// hung server does.
#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imdkit.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a small input method from one X event loop. main prepares the keymap and the XIM server,
// then hands each event to xcb_im_filter_event, which calls on_message for protocol messages. That
// function reports spots through print_spot and answers key presses by updating the composition
// through draw, committing it or returning the key. The composition and last spot are globals,
// shared by all clients and input contexts.
bool silent = false;
// Created once in main and never told of modifier changes, so a key gives the same keysym with
// Shift held.
xkb_state* keys = nullptr;
std::string composing;
std::pair<int, int> last_spot{-1, -1};

void print_spot(xcb_im_input_context_t* ic) {
  const xcb_im_preedit_attr_t* a = xcb_im_input_context_get_preedit_attr(ic);
  if (!a) return;
  std::pair<int, int> at{a->spot_location.x, a->spot_location.y};
  // Setting other values of the input context also leads here, so an unchanged spot is not printed
  // again.
  if (at == last_spot) return;
  last_spot = at;
  std::printf("{\"spot\":[%d,%d]}\n", at.first, at.second);
  std::fflush(stdout);
}

// Replaces the whole preedit text each time: before is the old length, the one to be erased. Going
// from "k" to "ka" sends change length 1, string length 2 and caret 2; clearing "ka" sends 2, 0
// and 0. Bytes serve as characters because the composition only ever holds ASCII.
void draw(xcb_im_t* im, xcb_im_input_context_t* ic, size_t before) {
  std::vector<uint32_t> feedback(composing.size(), XCB_XIM_UNDERLINE);
  xcb_im_preedit_draw_fr_t f{};
  f.caret = uint32_t(composing.size());
  f.chg_first = 0;
  f.chg_length = uint32_t(before);
  f.status = composing.empty() ? 3 : 0;
  f.length_of_preedit_string = uint16_t(composing.size());
  f.preedit_string = reinterpret_cast<uint8_t*>(composing.data());
  f.feedback_array.size = uint32_t(feedback.size());
  f.feedback_array.items = feedback.data();
  xcb_im_preedit_draw_callback(im, ic, &f);
}

void on_message(xcb_im_t* im, xcb_im_client_t*, xcb_im_input_context_t* ic, const xcb_im_packet_header_fr_t* hdr, void*,
                void* arg, void*) {
  if (!ic) return;
  if (hdr->major_opcode == XCB_XIM_CREATE_IC || hdr->major_opcode == XCB_XIM_SET_IC_VALUES) return print_spot(ic);
  if (hdr->major_opcode != XCB_XIM_FORWARD_EVENT) return;
  auto* ev = static_cast<xcb_key_press_event_t*>(arg);
  // The mask removes the flag that marks sent events. Releases are returned here, before the
  // silent check, so --silent holds back presses only.
  if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return xcb_im_forward_event(im, ic, ev);
  if (silent) return;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(keys, ev->detail);
  size_t before = composing.size();
  if (sym == XKB_KEY_k || sym == XKB_KEY_a) {
    // The client must be told that a composition starts before the first draw, and only once for
    // each composition.
    if (composing.empty()) xcb_im_preedit_start_callback(im, ic);
    // Keysyms of ASCII letters equal their character codes, so the cast yields 'k' or 'a'.
    composing += char(sym);
    return draw(im, ic, before);
  }
  if (sym == XKB_KEY_space && !composing.empty()) {
    // The text is taken out before clearing, since the preedit is emptied and ended ahead of the
    // commit.
    std::string done = composing == "ka" ? "\xe3\x81\x8b" : composing;
    composing.clear();
    draw(im, ic, before);
    xcb_im_preedit_done_callback(im, ic);
    size_t len = 0;
    // Commits travel in COMPOUND_TEXT, the one encoding offered in main. The buffer is allocated
    // for the caller, who frees it; on null nothing is committed.
    char* ct = xcb_utf8_to_compound_text(done.data(), done.size(), &len);
    if (ct) {
      xcb_im_commit_string(im, ic, XCB_XIM_LOOKUP_CHARS, ct, uint32_t(len), 0);
      std::free(ct);
    }
    return;
  }
  // Other keys go back even in mid-composition, which stays as it was; a space with nothing
  // composed also ends up here.
  xcb_im_forward_event(im, ic, ev);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--silent")) silent = true;
    else return std::fprintf(stderr, "usage: kit-fake-xim [--silent]\n"), 2;
  }
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c)) return std::fprintf(stderr, "kit-fake-xim: cannot connect to the X server\n"), 1;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num; i++) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  // The XKB extension has to be set up on this connection before the keyboard and its keymap can
  // be queried.
  xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                              XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  int32_t kbd = xkb_x11_get_core_keyboard_device_id(c);
  xkb_keymap* km = xkb_x11_keymap_new_from_device(ctx, c, kbd, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) return std::fprintf(stderr, "kit-fake-xim: cannot read the keymap\n"), 1;
  keys = xkb_state_new(km);

  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  uint32_t styles[] = {XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing, XCB_IM_PreeditNothing | XCB_IM_StatusNothing};
  xcb_im_styles_t style_list = {2, styles};
  char compound[] = "COMPOUND_TEXT";
  xcb_im_encoding_t encodings[] = {compound};
  xcb_im_encodings_t encoding_list = {1, encodings};
  // The one empty list serves as both the on and the off keys, so no key toggles the input method.
  xcb_im_trigger_keys_t none = {0, nullptr};
  // Needed before the first conversion to compound text in on_message.
  xcb_compound_text_init();
  xcb_im_t* im = xcb_im_create(c, screen_num, w, "kittest", XCB_IM_ALL_LOCALES, &style_list, &none, &none, &encoding_list,
                               XCB_EVENT_MASK_KEY_PRESS, on_message, nullptr);
  if (!im || !xcb_im_open_im(im)) return std::fprintf(stderr, "kit-fake-xim: cannot serve as kittest\n"), 1;
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    xcb_im_filter_event(im, ev);
    std::free(ev);
    // xcb buffers requests, so answers are pushed out before the loop blocks again.
    xcb_flush(c);
  }
  xcb_im_close_im(im);
  xcb_im_destroy(im);
  return 0;
}
