#pragma once
// Where each coding agent keeps its settings, which kelm program the hook
// commands run, and the one careful way of rewriting a user's settings file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"
#include "kelm/hooks/jsonedit.hpp"

namespace kelm::hooks {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Env {
  std::string Home;
  std::string ClaudeDir;
  std::string CodexDir;
  std::string GeminiDir;
  std::string OpencodeDir;
  std::string PiDir;
  std::string KimiDir;
  std::string QwenDir;
  std::string Kelm;
  bool CodexInstalled = false;
  Clock Now;
  std::string StateDir;

  std::chrono::system_clock::time_point now() const;
  std::string ClaudeSettings() const;
  std::string ClaudeHome() const;
  std::string GeminiSettings() const;
  std::string QwenSettings() const;
  std::string CodexHome() const;
  std::string CodexConfig() const;
  std::string CodexHooksFile() const;
  std::string KimiConfig() const;
  std::string OpencodePlugin() const;
  std::string PiExtension() const;
};

// The outcome of installing or removing one agent's hooks.
struct Result {
  std::string File;
  bool Changed = false;
  std::string Backup;
  std::string Note;
};

// A Result with the error of the operation, if any.
struct Outcome {
  Result res;
  std::optional<Error> err;
  bool ok() const { return !err; }
};

Env DefaultEnv();
std::string homeVar(std::string_view value, std::string_view home);
std::string KelmCommand();
std::string quoteCommand(std::string_view path);

struct HookVersion {
  bool ours = false;
  int version = 0;
};
HookVersion hookVersion(std::string_view command);
HookVersion ourVersion(const Value& handler);

// A settings document as loaded: the object, and the bytes it came from
// (none when the file does not exist).
struct Settings {
  Value doc = Value::object();
  std::optional<std::string> raw;
};

kelm::Result<Settings> loadSettings(const std::string& path);
// Refuses a document in which one of keys appears twice at the top level or
// inside obj: agents read the last of two members, the editor the first.
std::optional<Error> refuseDoubled(const std::string& path, const Value& obj, std::initializer_list<std::string_view> keys,
                                   std::string_view where);
Outcome saveSettings(const std::string& path, const Value& doc, const std::optional<std::string>& raw, const Env& env);

// Rewrites a text file whose old bytes were read as old (none: it did not
// exist): nothing when the bytes are equal, else a backup of the old bytes
// (when there were any and withBackup), then the new bytes.
Outcome saveText(const std::string& path, const std::optional<std::string>& old, const std::string& text, const Env& env,
                 bool withBackup = true);

// The most of a settings file kelm reads.
inline constexpr std::size_t kMaxSettingsBytes = 16u << 20;
// Refused: a path that, after links, is no regular file, or one larger than kMaxSettingsBytes.
const Error& ErrNotSettingsFile();  // "not a settings file"
// Reads a whole settings file without waiting on it: none when it does not
// exist; ErrNotSettingsFile for anything but a regular file within the bound.
kelm::Result<std::optional<std::string>> readMaybe(const std::string& path);

kelm::Result<std::string> backup(const std::string& path, std::string_view old, const Env& env);

// The one write of a user's file: a fresh temporary sibling (O_EXCL) with the
// old permission bits, fsync, the old bytes compared once more, a rename and
// an fsync of the folder. A symbolic link is written through to its target.
// With expect, the write is abandoned (errChangedMeanwhile) when the file no
// longer holds those bytes (none: when it has appeared meanwhile).
kelm::Result<> writeKeepingMode(const std::string& path, std::string_view data,
                                const std::optional<std::optional<std::string>>& expect = std::nullopt);
extern const Error errChangedMeanwhile;

// The file a path finally names, symbolic links followed (the path itself
// when it is not a link).
std::string linkTarget(const std::string& path);

// An advisory lock on a sibling lock file, held while a file is loaded, edited
// and saved, so two kelm processes never interleave their edits of it.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kelm::hooks
