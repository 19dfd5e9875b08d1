// Key to glyph, from outside: XTest presses of a key into one window, each
// timed until the window's pixels first change, read with GetImage. The
// first press finds the rows that typing changes (the cursor's row); the
// others read only that band. Prints p50 and p90 in milliseconds.
//   desktop_terminal_latency WINDOW [KEYS=40] [INTERVAL_MS=150]
//   desktop_terminal_latency --unfocus   (the keyboard focus to no window)
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads a rectangle of the window in its own coordinates, with all planes, and waits for the
// server's answer. A failed request gives an empty vector, which callers must tell apart from a
// change of pixels.
std::vector<uint8_t> grab(xcb_connection_t* c, xcb_window_t w, int x, int y, int wd, int ht) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, int16_t(x), int16_t(y), uint16_t(wd), uint16_t(ht), ~0u);
  xcb_get_image_reply_t* r = xcb_get_image_reply(c, cookie, nullptr);
  if (!r) return {};
  const uint8_t* d = xcb_get_image_data(r);
  std::vector<uint8_t> out(d, d + xcb_get_image_data_length(r));
  std::free(r);
  return out;
}

// XTEST's FakeInput, written out: the extension's library is not needed
// for one request.
void fake_key(xcb_connection_t* c, uint8_t opcode, bool press, uint8_t keycode) {
  // The fields follow the wire layout and fall on their natural alignment, so the compiler adds no
  // padding; the assertion below guards the 36 bytes. Fields left at zero ask for no delay.
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint8_t type, detail;
    uint16_t pad0;
    uint32_t time, root, pad1, pad2;
    int16_t x, y;
    uint8_t pad3[7], device;
  } req{};
  static_assert(sizeof req == 36);
  req.major = opcode;
  req.minor = 2;
  // X counts request length in units of four bytes: 9 times 4 is 36.
  req.length = 9;
  req.type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  req.detail = keycode;
  xcb_protocol_request_t proto{1, nullptr, 2, 0};
  // xcb_send_request uses the two entries in front of the pointer it is given for itself, so the
  // request goes in the third and parts + 2 is passed.
  iovec parts[3];
  parts[2].iov_base = &req;
  parts[2].iov_len = 36;
  xcb_send_request(c, XCB_REQUEST_RAW, parts + 2, &proto);
  // Without the flush the key could wait in xcb's output buffer.
  xcb_flush(c);
}

// Returns the first keycode that carries the keysym, or 0 if there is none or the request fails; X
// keycodes start at 8, so 0 is never a real one.
uint8_t keycode_of(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* s = xcb_get_setup(c);
  auto cookie = xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1));
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(c, cookie, nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  int per = r->keysyms_per_keycode, n = xcb_get_keyboard_mapping_keysyms_length(r);
  uint8_t code = 0;
  for (int i = 0; i < n; i++)
    if (syms[i] == keysym) {
      // The table is flat, with per entries for each keycode. With a lowest keycode of 8 and 7
      // entries each, index 322 is keycode 8 + 46 = 54.
      code = uint8_t(s->min_keycode + i / per);
      break;
    }
  std::free(r);
  return code;
}

// Nearest rank on a sorted copy, so the caller's order is kept. For 40 samples p50 is index 20 and
// p90 index 35. The vector must not be empty, or size() - 1 would wrap round; main checks that
// first.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WINDOW [KEYS] [INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--unfocus") == 0) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
    // Waiting for any reply makes sure the server has handled the focus request before the
    // connection closes.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
  }
  // Base 0 takes the window id in decimal or in hexadecimal with 0x.
  const xcb_window_t win = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
  const int keys = argc > 2 ? std::atoi(argv[2]) : 40;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 150);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot reach the X server\n");
    return 1;
  }
  auto ext = xcb_query_extension_reply(c, xcb_query_extension(c, 5, "XTEST"), nullptr);
  if (!ext || !ext->present) {
    std::fprintf(stderr, "the X server has no XTEST\n");
    return 1;
  }
  const uint8_t opcode = ext->major_opcode;
  auto geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr);
  if (!geo) {
    std::fprintf(stderr, "no such window\n");
    return 1;
  }
  const int ww = geo->width, wh = geo->height;
  // Keysyms of Latin-1 characters equal their character codes, so 'x' can be passed as it is.
  const uint8_t key = keycode_of(c, 'x');
  int band_y = 0, band_h = wh;
  std::vector<double> ms;
  // Runs keys + 1 times: press 0 only finds the band and is never a sample.
  for (int i = 0; i <= keys; i++) {
    auto before = grab(c, win, 0, band_y, ww, band_h);
    const auto t0 = Clock::now();
    fake_key(c, opcode, true, key);
    // The release goes out before the first read, so the key is not held down while the pixels are
    // compared.
    fake_key(c, opcode, false, key);
    std::vector<uint8_t> now;
    bool changed = false;
    // Each read is a round trip, so a change is seen no finer than one read takes; the narrow band
    // shortens that. After 2 seconds the press counts as unseen.
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      now = grab(c, win, 0, band_y, ww, band_h);
      // The size check keeps a failed, empty read from passing as a change.
      if (now.size() == before.size() && now != before) {
        changed = true;
        break;
      }
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i == 0 && changed) {
      // The rows the first key changed: the band the others read.
      const size_t stride = now.size() / size_t(wh);
      // Both start outside the window, so the first differing row sets them.
      int y0 = wh, y1 = -1;
      for (int y = 0; y < wh; y++)
        if (std::memcmp(&now[size_t(y) * stride], &before[size_t(y) * stride], stride) != 0) {
          y0 = std::min(y0, y);
          y1 = y;
        }
      // Rows 320 to 337 give a band at 320 of height 18. If the first press showed no change, the
      // band stays the whole window.
      band_y = y0;
      band_h = y1 - y0 + 1;
    } else if (i > 0) {
      // Unseen presses are left out, not entered as 2 seconds; the count printed last shows how
      // many were measured.
      if (changed) ms.push_back(took);
    }
    // Paced from the press, not from the change: at an interval of 150 ms, a press seen after 30
    // ms waits about 120 more.
    std::this_thread::sleep_until(t0 + interval);
  }
  if (ms.empty()) {
    std::printf("no change seen\n");
    return 1;
  }
  std::printf("%.1f %.1f %zu\n", pct(ms, 0.5), pct(ms, 0.9), ms.size());
  xcb_disconnect(c);
  return 0;
}
