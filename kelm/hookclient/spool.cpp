/*
 * Keeps hook events on disk: an event becomes one JSON line in its pane's file, and names of
 * dropped events go to a small log. Both end in appendLine, which checks the size, makes the
 * folder and writes; a failure there is swallowed, so callers never learn that a line was lost.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelm/hookclient/hookclient.hpp"

namespace kelm::hookclient {

namespace {

constexpr off_t kSpoolLimit = 5 << 20;
constexpr off_t kDroppedLimit = 65536;

bool toolEvent(std::string_view e) {
  return e == "AfterTool" || e == "BeforeTool" || e == "PreToolUse" || e == "PostToolUse" || e == "PostToolUseFailure";
}

// Appends one line with one write, so lines of parallel writers stay whole.
void appendLine(const std::string& dir, const std::string& path, off_t limit, const std::string& line) {
  struct stat st{};
  // The size is checked before the write, so a file may pass its limit by its last line. A missing
  // file counts as having room.
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= limit) return;
  if (!make_dirs(dir, 0700)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::string SpoolFile(const std::string& home, const std::string& pane) {
  // Anything but ASCII letters, digits and "-" becomes "_", slashes and dots included, so "%3"
  // gives pane-_3.jsonl and the name stays within the folder.
  std::string id = pane;
  for (char& c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '_';
  return home + "/hook-spool/pane-" + id + ".jsonl";
}

std::string marshalEvent(const std::string& kind, const std::string& pane, const std::string& socket,
                         const std::string& event, int64_t at, const Json& data, bool replay, bool background) {
  Json e = Json::object();
  e["kind"] = kind;
  e["pane"] = pane;
  if (!socket.empty()) e["socket"] = socket;
  e["event"] = event;
  e["at"] = at;
  e["data"] = sortedKeys(data);
  if (replay) e["replay"] = true;
  if (background) e["background"] = true;
  // Without the replace handler, invalid UTF-8 in a payload would make dump throw.
  return e.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Spool(const std::string& home, const std::string& kind, const std::string& pane, const std::string& socket,
           const std::string& event, int64_t at, const Json& data, bool replay, bool background) {
  if (event.empty() || toolEvent(event)) return;
  // The caller's data stays untouched: a copy is made only if there is a key to remove.
  const Json* d = &data;
  Json trimmed;
  if (data.contains("transcript_path") || data.contains("cwd")) {
    trimmed = data;
    trimmed.erase("transcript_path");
    trimmed.erase("cwd");
    d = &trimmed;
  }
  appendLine(home + "/hook-spool", SpoolFile(home, pane), kSpoolLimit,
             marshalEvent(kind, pane, socket, event, at, *d, replay, background) + "\n");
}

void noteDropped(const std::string& home, const std::string& event) {
  if (event.empty() || event.size() > 64 || event.find_first_of("\r\n") != std::string::npos) return;
  appendLine(home + "/hook-last", home + "/hook-last/dropped.log", kDroppedLimit, event + "\n");
}

}  // namespace kelm::hookclient
