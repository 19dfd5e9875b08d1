#pragma once
// Which worker of which run got a document: what the documents listing shows
// beside each document that orchestration sent.

#include <string>

namespace kelm::docs {

struct Sent {
  std::string Run;     // the run id
  std::string Worker;  // the recipient's display name
  bool operator==(const Sent&) const = default;
};

}  // namespace kelm::docs
