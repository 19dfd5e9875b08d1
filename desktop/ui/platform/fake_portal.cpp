// kit-fake-portal [--cancel] URI...: the desktop portal's file chooser as
// the tests need it, on the session bus: it owns the portal's name, answers
// OpenFile and SaveFile with the Response signal on the request's path
// (the URIs given, or cancelled), and prints each call as a JSON line
// {"method","parent_window","title","options"}. Prints {"ready":true} once
// it owns the name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"

namespace {

// Answers file chooser calls from a single-threaded sd-bus loop. main fills cancel and uris from
// the arguments, publishes the chooser table and then alternates between processing and waiting.
// Each call lands in on_call, which decodes its options through read_value, prints them, replies
// with a request path and signals the result on that path.
bool cancel = false;
std::vector<std::string> uris;

// One option's value as JSON: booleans, strings, numbers and byte strings
// (a folder); other types as null.
int read_value(sd_bus_message* m, kelm::Json& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if (!std::strcmp(contents, "b")) {
    // sd-bus stores a "b" through an int pointer, so a bool here would be overrun.
    int b = 0;
    r = sd_bus_message_read(m, "b", &b);
    out = bool(b);
  } else if (!std::strcmp(contents, "s")) {
    const char* s = nullptr;
    r = sd_bus_message_read(m, "s", &s);
    out = s;
  } else if (!std::strcmp(contents, "u")) {
    uint32_t u = 0;
    r = sd_bus_message_read(m, "u", &u);
    out = u;
  } else if (!std::strcmp(contents, "ay")) {
    const void* p = nullptr;
    size_t n = 0;
    r = sd_bus_message_read_array(m, 'y', &p, &n);
    std::string s(static_cast<const char*>(p), n);
    // A path sent as bytes may carry its terminating NUL: the five bytes of "/tmp" and NUL become
    // the four-character "/tmp".
    if (!s.empty() && s.back() == '\0') s.pop_back();
    out = s;
  } else {
    // The value must still be consumed, as a container can only be left once it is read to its
    // end.
    r = sd_bus_message_skip(m, contents);
    out = nullptr;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int on_call(sd_bus_message* m, void*, sd_bus_error*) {
  const char *parent = nullptr, *title = nullptr;
  int r = sd_bus_message_read(m, "ss", &parent, &title);
  if (r < 0) return r;
  kelm::Json options = kelm::Json::object();
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  // Entering returns 0 once no entry is left, so an empty dictionary leaves options as {}.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    kelm::Json v;
    if ((r = read_value(m, v)) < 0) return r;
    options[key] = v;
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  kelm::Json line = {{"method", sd_bus_message_get_member(m)}, {"parent_window", parent}, {"title", title}, {"options", options}};
  std::printf("%s\n", line.dump().c_str());
  // Stdout to a pipe is block-buffered, so without the flush a reading test would wait for the
  // line.
  std::fflush(stdout);

  // The request's path, as the portal makes it from the caller's name and token.
  std::string sender = sd_bus_message_get_sender(m);
  // A unique name such as ":1.42" loses its colon and becomes "1_42"; with the token "abc" the
  // path ends in "/1_42/abc", and without a token in "/1_42/t".
  sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  std::string token = options.contains("handle_token") ? options["handle_token"].get<std::string>() : "t";
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  // The reply is sent before the signal, and the bus keeps one sender's messages in order, so the
  // caller knows the path when Response arrives.
  if ((r = sd_bus_reply_method_return(m, "o", path.c_str())) < 0) return r;

  sd_bus* bus = sd_bus_message_get_bus(m);
  sd_bus_message* sig = nullptr;
  r = sd_bus_message_new_signal(bus, &sig, path.c_str(), "org.freedesktop.portal.Request", "Response");
  // From here each step runs only if the ones before succeeded, so r keeps the first error and the
  // unref below is still reached.
  if (r >= 0) r = sd_bus_message_set_destination(sig, sd_bus_message_get_sender(m));
  if (r >= 0) r = sd_bus_message_append(sig, "u", cancel ? 1u : 0u);
  if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "{sv}");
  // When cancelled, the dictionary is still opened and closed but stays empty, because the
  // signal's signature needs it.
  if (r >= 0 && !cancel) {
    r = sd_bus_message_open_container(sig, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(sig, "s", "uris");
    if (r >= 0) r = sd_bus_message_open_container(sig, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "s");
    for (auto& u : uris)
      if (r >= 0) r = sd_bus_message_append(sig, "s", u.c_str());
    // These close the string array, the variant and the dictionary entry, innermost first; the
    // close after the block ends the dictionary itself.
    if (r >= 0) r = sd_bus_message_close_container(sig);
    if (r >= 0) r = sd_bus_message_close_container(sig);
    if (r >= 0) r = sd_bus_message_close_container(sig);
  }
  if (r >= 0) r = sd_bus_message_close_container(sig);
  if (r >= 0) r = sd_bus_send(bus, sig, nullptr);
  sd_bus_message_unref(sig);
  return r < 0 ? r : 1;
}

const sd_bus_vtable chooser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--cancel")) cancel = true;
    else uris.push_back(argv[i]);
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return std::fprintf(stderr, "kit-fake-portal: no session bus: %s\n", std::strerror(-r)), 1;
  sd_bus_slot* slot = nullptr;
  // The object is in place before the name is requested, so a client that sees the name appear can
  // call it at once.
  r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser", chooser, nullptr);
  // Without flags the request neither queues nor replaces an owner, so a portal already running on
  // this bus makes the program exit with 1.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0);
  if (r < 0) return std::fprintf(stderr, "kit-fake-portal: cannot own the portal's name: %s\n", std::strerror(-r)), 1;
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  while (true) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return std::fprintf(stderr, "kit-fake-portal: %s\n", std::strerror(-r)), 1;
    // A positive result means something was processed and more may be queued; waiting is right
    // only after 0.
    if (r > 0) continue;
    if ((r = sd_bus_wait(bus, UINT64_MAX)) < 0) return std::fprintf(stderr, "kit-fake-portal: %s\n", std::strerror(-r)), 1;
  }
}
