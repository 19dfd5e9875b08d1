#pragma once
// What the documents are made of elsewhere in the agent: a settled gate
// filed as a decision in the critic folder, and a pane's file read through
// the files service for a new document.

#include <functional>
#include <memory>
#include <string>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/docs/meta.hpp"

namespace kelm::files {
class Service;
}

namespace kelm::docs {

// The decision document of a settled gate (its JSON record), in the critic
// folder under the gate's note name; "not a gate" when the record is none.
Result<NewDoc> DecisionFrom(const Json& gate);
// ReadFile over the files service: a pane's text file, or the answer the
// documents service gives when it cannot be one (no panes, not text, larger
// than 1 MB, or the files service's own refusal).
std::function<FileRead(const std::string& pane, const std::string& path)> FilesReader(
    std::shared_ptr<files::Service> files);

}  // namespace kelm::docs
