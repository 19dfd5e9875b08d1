#include "desktop/ui/platform/portal.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "desktop/ui/platform/uri_list.hpp"

namespace ui {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

// Appends one {sv} entry of the options' dictionary.
template <typename T>
int option(sd_bus_message* m, const char* key, const char* type, T value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  if (r >= 0) r = sd_bus_message_append(m, type, value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A path as the portal takes a folder: bytes ending in NUL.
int folder_option(sd_bus_message* m, const std::string& folder) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

struct FileChooserPortal::Request {
  FileChooserPortal* self = nullptr;
  std::string parent, path;
  std::function<void(PickResult)> done;
  sd_bus_slot* call = nullptr;
  std::vector<sd_bus_slot*> matches;
  std::string portal;              // the unique name that took the call
  sd_bus_message* early = nullptr;  // a Response that came before the call's reply
  bool replied = false, ended = false;

  ~Request() {
    if (call) sd_bus_slot_unref(call);
    for (auto* s : matches) sd_bus_slot_unref(s);
    if (early) sd_bus_message_unref(early);
  }
};

namespace {

// The Response signal: (u response, a{sv} results) with "uris" as "as".
PickResult read_response(sd_bus_message* m) {
  uint32_t code = 2;
  if (sd_bus_message_read(m, "u", &code) < 0) return kelm::fail("the file chooser failed");
  if (code == 1) return std::optional<std::vector<std::string>>();
  if (code != 0) return kelm::fail("the file chooser failed");
  std::vector<std::string> paths;
  std::string host = host_name();
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return kelm::fail("the file chooser failed");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return kelm::fail("the file chooser failed");
    if (std::strcmp(key, "uris") == 0 && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      if (sd_bus_message_enter_container(m, 'a', "s") < 0) return kelm::fail("the file chooser failed");
      const char* uri = nullptr;
      // Only file:// answers name files here; anything else is left out.
      while (sd_bus_message_read(m, "s", &uri) > 0)
        if (std::strncmp(uri, "file://", 7) == 0)
          if (auto p = local_path(uri, host)) paths.push_back(std::move(*p));
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return kelm::fail("the file chooser failed");
    }
    sd_bus_message_exit_container(m);
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* r = static_cast<FileChooserPortal::Request*>(data);
  if (r->ended) return 0;
  const char* sender = sd_bus_message_get_sender(m);
  if (!r->replied) {
    // Its sender is checked once the call's reply says who the portal is.
    if (!r->early) r->early = sd_bus_message_ref(m);
    return 0;
  }
  // Anyone on the bus can send a signal: only the portal's answer counts.
  if (!sender || r->portal != sender) return 0;
  r->self->end_request(r, read_response(m));
  return 0;
}

int on_reply(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* r = static_cast<FileChooserPortal::Request*>(data);
  if (r->ended) return 0;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    r->self->end_request(r, kelm::fail(std::string("no file chooser: ") + (e && e->message ? e->message : e && e->name ? e->name : "no answer")));
    return 0;
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(m, "o", &handle) < 0) {
    r->self->end_request(r, kelm::fail("the file chooser failed"));
    return 0;
  }
  r->replied = true;
  if (const char* s = sd_bus_message_get_sender(m)) r->portal = s;
  if (handle != r->path) {
    // An older portal chose its own path: listen there too.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(sd_bus_message_get_bus(m), &slot, nullptr, handle, "org.freedesktop.portal.Request",
                                  "Response", on_response, nullptr, r) >= 0)
      r->matches.push_back(slot);
    r->path = handle;
  }
  if (sd_bus_message* early = r->early) {
    r->early = nullptr;
    const char* sender = sd_bus_message_get_sender(early);
    if (sender && r->portal == sender) r->self->end_request(r, read_response(early));
    sd_bus_message_unref(early);
  }
  return 0;
}

}  // namespace

FileChooserPortal::FileChooserPortal(Later later) : later_(std::move(later)) {}

FileChooserPortal::~FileChooserPortal() {
  requests_.clear();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

kelm::Result<void> FileChooserPortal::connect() {
  if (bus_) return {};
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return kelm::fail("no session bus: " + errno_text(r));
  const char* unique = nullptr;
  if (int r = sd_bus_get_unique_name(bus, &unique); r < 0) {
    sd_bus_unref(bus);
    return kelm::fail("no session bus: " + errno_text(r));
  }
  bus_ = bus;
  return {};
}

void FileChooserPortal::end_request(Request* r, PickResult result) {
  r->ended = true;
  later_([this, r, done = std::move(r->done), result = std::move(result)]() mutable {
    requests_.remove_if([r](const std::unique_ptr<Request>& q) { return q.get() == r; });
    done(std::move(result));
  });
}

void FileChooserPortal::call(const std::string& method, const std::string& parent, const std::string& title,
                             const std::function<int(void*)>& options, std::function<void(PickResult)> done) {
  if (auto c = connect(); !c) {
    later_([done = std::move(done), e = c.error()] { done(kelm::fail("no file chooser: " + e.message())); });
    return;
  }
  auto req = std::make_unique<Request>();
  Request* r = req.get();
  r->self = this;
  r->parent = parent;
  r->done = std::move(done);
  // The request's path is known before the call, so its answer cannot be
  // missed: our unique name without ':' and with '_' for '.', and a token.
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus_, &unique);
  std::string sender = unique && *unique == ':' ? unique + 1 : unique ? unique : "";
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  std::string token = "varlith" + std::to_string(++next_token_);
  r->path = std::string(portal_path) + "/request/" + sender + "/" + token;
  sd_bus_slot* slot = nullptr;
  int rc = sd_bus_match_signal_async(bus_, &slot, nullptr, r->path.c_str(), "org.freedesktop.portal.Request", "Response",
                                     on_response, nullptr, r);
  if (rc >= 0) r->matches.push_back(slot);
  sd_bus_message* m = nullptr;
  if (rc >= 0) rc = sd_bus_message_new_method_call(bus_, &m, portal_name, portal_path, "org.freedesktop.portal.FileChooser", method.c_str());
  if (rc >= 0) rc = sd_bus_message_append(m, "ss", parent.c_str(), title.c_str());
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "{sv}");
  if (rc >= 0) rc = option(m, "handle_token", "s", token.c_str());
  if (rc >= 0) rc = options(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_call_async(bus_, &r->call, m, on_reply, r, 0);
  if (m) sd_bus_message_unref(m);
  requests_.push_back(std::move(req));
  if (rc < 0) end_request(r, kelm::fail("no file chooser: " + errno_text(rc)));
}

void FileChooserPortal::open(const std::string& parent, const PickOptions& o, std::function<void(PickResult)> done) {
  call("OpenFile", parent, o.prompt, [&o](void* mv) {
    auto* m = static_cast<sd_bus_message*>(mv);
    int r = option(m, "accept_label", "s", o.prompt.c_str());
    if (r >= 0) r = option(m, "modal", "b", 1);
    if (r >= 0) r = option(m, "multiple", "b", int(o.multiple));
    if (r >= 0) r = option(m, "directory", "b", int(o.directories));
    return r;
  }, std::move(done));
}

void FileChooserPortal::save(const std::string& parent, const SaveOptions& o, std::function<void(PickResult)> done) {
  call("SaveFile", parent, o.prompt, [&o](void* mv) {
    auto* m = static_cast<sd_bus_message*>(mv);
    int r = option(m, "accept_label", "s", o.prompt.c_str());
    if (r >= 0) r = option(m, "modal", "b", 1);
    if (r >= 0 && !o.name.empty()) r = option(m, "current_name", "s", o.name.c_str());
    if (r >= 0 && !o.folder.empty()) r = folder_option(m, o.folder);
    return r;
  }, std::move(done));
}

void FileChooserPortal::forget(const std::string& parent) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    Request& r = **it;
    if (r.parent != parent || r.ended) {
      ++it;
      continue;
    }
    sd_bus_call_method_async(bus_, nullptr, portal_name, r.path.c_str(), "org.freedesktop.portal.Request", "Close",
                             nullptr, nullptr, "");
    it = requests_.erase(it);
  }
}

int FileChooserPortal::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

short FileChooserPortal::events() const {
  int e = bus_ ? sd_bus_get_events(bus_) : 0;
  return short(e < 0 ? POLLIN : e);
}

std::optional<std::chrono::steady_clock::time_point> FileChooserPortal::deadline() const {
  uint64_t usec = 0;
  if (!bus_ || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) return std::nullopt;
  // sd-bus counts on CLOCK_MONOTONIC, as the steady clock does here.
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(usec));
}

void FileChooserPortal::process() {
  if (!bus_) return;
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

}  // namespace ui
