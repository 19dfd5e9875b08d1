#pragma once
// A checkout's workflows read from its own workflow files, so a workflow
// shows before it has ever run, with the kinds of runner its jobs ask for.
// The reading is line based: it finds the top-level name and every job's
// runs-on in the inline, list and block forms, and calls anything else
// "unknown".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::actions {

struct Workflow {
  std::string File;  // the file's name without its folder; runs are matched by it
  std::string Name;
  std::vector<std::string> Runners;  // "hosted", "self-hosted", "unknown", each once, in that order
};
// The three fields, for writing at the top level of a board's record.
void putWorkflow(Json& j, const Workflow& w);

// The first 64 workflow files (by name) of the checkout; none when the
// workflow folder cannot be listed.
std::vector<Workflow> ReadWorkflows(const std::string& root);

namespace internal {

// What one job's runs-on says.
struct runsOn {
  std::vector<std::string> labels;
  bool unknown = false;
  void add(std::string_view label);
};

// The file's bytes when it is a regular file of at most 256 KiB.
std::optional<std::string> readCapped(const std::string& path);
// The workflow's top-level name (empty when none) and its jobs' runs-on.
std::pair<std::string, std::vector<runsOn>> parseWorkflow(std::string_view text);
runsOn inlineRunsOn(std::string_view value);
std::string labelsKind(const runsOn& r);
std::vector<std::string> runnerKinds(const std::vector<runsOn>& values);
struct Cut {
  std::string key, value;
};
// A trimmed line as "key: value"; none when it is not a key.
std::optional<Cut> cutKey(std::string_view line);
std::string stripComment(std::string_view line);
std::string unquote(std::string_view text);

}  // namespace internal
}  // namespace kelm::actions
