#pragma once
// The record of one document: where it came from, what made it, its title,
// folder and version. Its JSON keys keep one order, in the stored file and
// in every answer.

#include <cstdint>
#include <optional>
#include <string>

#include "kelm/base/files.hpp"

namespace kelm::docs {

struct Meta {
  std::string id, title, session;
  std::optional<int64_t> window;
  std::string windowName;
  std::optional<int64_t> pane;
  std::string paneId, agent, agentSession, agentCwd, source, name;
  int64_t createdAt = 0, updatedAt = 0, version = 0, size = 0;
  std::string fileName, folder;
  std::string path;         // computed on every read, never stored
  std::string vaultFolder;  // computed in vault mode, never stored
  std::string origin, sha256;
  // The stored name (maybe empty) of a document whose name shows its vault
  // note's instead; none when the name is the stored one.
  std::optional<std::string> madeFrom;
};

// A document: its record and its text.
struct Doc {
  Meta meta;
  std::string content;
};

// What a new document is made from.
struct NewDoc {
  std::string title, content, name, source, session, windowName, paneId;
  std::optional<int64_t> window, pane;
  std::string agent, agentSession, agentCwd, copyOf, folder, origin;
};

// Every key of the record, empty ones left out.
Json ToJSON(const Meta& m);
Json ToJSON(const Doc& d);
// The stored form: no path or vaultFolder, the name it was made from.
Json StoredJSON(const Meta& m);
// None when a key has the wrong type or the object is not one.
std::optional<Meta> MetaFromJSON(const Json& j);
// The folder, "/" and the title; the title alone at the top.
std::string PathOf(const Meta& m);

}  // namespace kelm::docs
