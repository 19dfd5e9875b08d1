#pragma once
// The file chooser of the desktop portal (org.freedesktop.portal.FileChooser)
// on the session bus, through sd-bus. The UI loop watches fd() for events()
// and calls process(); answers come through later, on that loop.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/platform/platform.hpp"

struct sd_bus;

namespace ui {

class FileChooserPortal {
 public:
  using Later = std::function<void(std::function<void()>)>;
  explicit FileChooserPortal(Later later);
  ~FileChooserPortal();
  FileChooserPortal(const FileChooserPortal&) = delete;
  FileChooserPortal& operator=(const FileChooserPortal&) = delete;

  // parent: the window system's name of the dialog's parent ("x11:1a00003").
  void open(const std::string& parent, const PickOptions& o, std::function<void(PickResult)> done);
  void save(const std::string& parent, const SaveOptions& o, std::function<void(PickResult)> done);
  // The parent window went: its dialogs are closed and never answer.
  void forget(const std::string& parent);

  // The bus connection's descriptor (-1 before the first dialog), the poll
  // events it waits for and when process() must run at the latest.
  int fd() const;
  short events() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  void process();

  struct Request;
  // A request's answer, handed to its caller on the next turn.
  void end_request(Request* r, PickResult result);

 private:
  kelm::Result<void> connect();
  void call(const std::string& method, const std::string& parent, const std::string& title,
            const std::function<int(void* message)>& options, std::function<void(PickResult)> done);

  Later later_;
  sd_bus* bus_ = nullptr;
  std::list<std::unique_ptr<Request>> requests_;
  unsigned next_token_ = 0;
};

}  // namespace ui
