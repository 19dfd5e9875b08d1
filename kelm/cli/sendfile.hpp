#pragma once
// What kelm worker send hands over as a file: read from a file, standard input
// or the documents store, kept as a copy in the run's sent folder (which the
// worker is told to read) and as a brief document the person can read in the
// apps.

#include <string>
#include <string_view>
#include <utility>

#include "kelm/base/files.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

struct SendFile {
  std::string content;
  std::string title;
  std::string name;  // the sent file's base name; empty for standard input and documents
  std::string doc;   // the document's id: the one sent, or the one keep made
  std::string file;  // the kept copy

  // Keeps the copy (the command dies when it cannot) and, for content that
  // is no document yet, files it as a brief; a document that cannot be made
  // is noted on standard error and the send goes on.
  void keep(const state::Agent& agent, const std::string& run, const std::string& fromPane, const std::string& name,
            bool json);
  // What a confirmation line ends with: the document or the copy; empty when
  // nothing was handed over.
  std::string said() const;
};

// The text under the key of a JSON object; empty when it is not one.
std::string textOf(const Json& j, const char* key);
// Whether the reference is a document id: 24 lower-case hexadecimal digits.
bool isDocID(std::string_view s);
// At most limit bytes from fd, or the read's error naming what was read.
Result<std::string> readAtMost(int fd, std::size_t limit, const std::string& what);

// --file or --doc read and checked; every refusal ends the command.
SendFile readSendFile(const state::Agent& agent, const std::string& file, bool fileGiven, const std::string& doc,
                      const std::string& title, bool json);
// The document by id, title or folder/title.
std::pair<bool, Json> getDoc(const state::Agent& agent, const std::string& reference);

}  // namespace kelm::cli
