/*
 * Converts between GitHub's JSON, kelm's records and the JSON that callers receive. The Decl
 * tables say which members are written and under which keys, and the to_json functions hand
 * records to them. In the other direction runFromList, runFromRest and jobFromRest fill records
 * key by key, with absent and null values read as empty or 0. ParseLog does the same for log text,
 * which it cuts into job, step and cleaned line.
 */
#include "kelm/actions/records.hpp"

#include <re2/re2.h>

#include "kelm/base/record.hpp"
#include "kelm/base/utf8.hpp"

// The records as callers receive them, in their keys' order; a key marked
// when_set is written only when it holds something. The readers below take
// gh's own records, whose keys and values differ from these.
template <>
struct kelm::record::Decl<kelm::actions::Run> {
  using S = kelm::actions::Run;
  // The file member is not listed, so it stays inside the program.
  static constexpr auto fields = std::tuple{field("id", &S::ID),
                                            field("number", &S::Number, when_set),
                                            field("attempt", &S::Attempt, when_set),
                                            field("workflow", &S::Workflow),
                                            field("title", &S::Title),
                                            field("branch", &S::Branch, when_set),
                                            field("sha", &S::Sha, when_set),
                                            field("event", &S::Event, when_set),
                                            field("status", &S::Status),
                                            field("conclusion", &S::Conclusion, when_set),
                                            field("createdAt", &S::CreatedAt, when_set),
                                            field("startedAt", &S::StartedAt, when_set),
                                            field("updatedAt", &S::UpdatedAt, when_set),
                                            field("url", &S::URL, when_set)};
};

template <>
struct kelm::record::Decl<kelm::actions::Step> {
  using S = kelm::actions::Step;
  static constexpr auto fields =
      std::tuple{field("number", &S::Number),        field("name", &S::Name),
                 field("status", &S::Status),        field("conclusion", &S::Conclusion, when_set),
                 field("startedAt", &S::StartedAt, when_set), field("completedAt", &S::CompletedAt, when_set)};
};

// No key is optional here: a job that no runner has taken still shows all four, with empty values.
template <>
struct kelm::record::Decl<kelm::actions::RunnerInfo> {
  using S = kelm::actions::RunnerInfo;
  static constexpr auto fields =
      std::tuple{field("kind", &S::Kind), field("name", &S::Name), field("group", &S::Group), field("labels", &S::Labels)};
};

// The number is the step's place in the list counted from 1, and "of" is the length of that list;
// jobFromRest sets both.
template <>
struct kelm::record::Decl<kelm::actions::StepNow> {
  using S = kelm::actions::StepNow;
  static constexpr auto fields = std::tuple{field("number", &S::Number), field("name", &S::Name), field("of", &S::Of)};
};

template <>
struct kelm::record::Decl<kelm::actions::Job> {
  using S = kelm::actions::Job;
  // The key "steps" holds the full list and is always written, while "step" holds only the current
  // one and is left out when there is none. runID is not written.
  static constexpr auto fields = std::tuple{field("id", &S::ID),
                                            field("name", &S::Name),
                                            field("status", &S::Status),
                                            field("conclusion", &S::Conclusion, when_set),
                                            field("startedAt", &S::StartedAt, when_set),
                                            field("completedAt", &S::CompletedAt, when_set),
                                            field("url", &S::URL, when_set),
                                            field("steps", &S::Steps),
                                            field("runner", &S::Runner),
                                            field("step", &S::Now, when_set)};
};

// All three keys are always written, so a line that came without tabs shows an empty job and step.
template <>
struct kelm::record::Decl<kelm::actions::LogLine> {
  using S = kelm::actions::LogLine;
  static constexpr auto fields = std::tuple{field("job", &S::Job), field("step", &S::Step), field("text", &S::Text)};
};

namespace kelm::actions {

namespace {

// A text field: absent or null reads as empty.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}
// A missing number and a real 0 cannot be told apart afterwards.
int64_t number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<int64_t>();
}
// Counts bytes, which is enough for hexadecimal; a shorter text passes unchanged.
std::string sha7(std::string s) { return s.size() > 7 ? s.substr(0, 7) : s; }
// gh prints a time that is not there as the zero time.
std::string listTime(const Json& j, const char* key) {
  std::string t = text(j, key);
  // Compares the date alone, so "0001-01-01T00:00:00Z" becomes empty and its key is left out when
  // the run is written.
  return t.starts_with("0001-01-01") ? std::string() : t;
}

}  // namespace

// Other conclusions, such as "cancelled" or "skipped", and the empty one of an unfinished step
// give false. The log view uses this to choose the red mark and the steps whose lines are shown.
bool Failed(std::string_view c) { return c == "failure" || c == "timed_out" || c == "startup_failure"; }

Json to_json(const Run& r) { return record::write(r); }
Json to_json(const Step& s) { return record::write(s); }
Json to_json(const RunnerInfo& r) { return record::write(r); }
Json to_json(const Job& job) { return record::write(job); }

Json to_json(const RunDetail& d) {
  Json j = to_json(d.run);
  // Set before the loop, so a run without jobs has an empty array and not a missing key.
  j["jobs"] = Json::array();
  for (const auto& job : d.Jobs) j["jobs"].push_back(to_json(job));
  return j;
}

Json to_json(const LogLine& l) { return record::write(l); }

std::string workflowFile(std::string_view path) {
  // The ref after "@" may hold slashes itself, so it goes before the last slash is looked for:
  // ".github/workflows/ci.yml@refs/heads/main" gives "ci.yml".
  path = path.substr(0, path.find('@'));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace internal {

// Reads the camel-case keys of gh's run list. It leaves file empty, and its times go through
// listTime.
Run runFromList(const Json& j) {
  Run r;
  r.ID = number(j, "databaseId");
  r.Number = number(j, "number");
  r.Attempt = number(j, "attempt");
  r.Workflow = text(j, "workflowName");
  r.Title = text(j, "displayTitle");
  r.Branch = text(j, "headBranch");
  r.Sha = sha7(text(j, "headSha"));
  r.Event = text(j, "event");
  r.Status = text(j, "status");
  r.Conclusion = text(j, "conclusion");
  r.CreatedAt = listTime(j, "createdAt");
  r.StartedAt = listTime(j, "startedAt");
  r.UpdatedAt = listTime(j, "updatedAt");
  r.URL = text(j, "url");
  return r;
}

// Reads the same record from the REST answer, whose keys differ, and also takes the workflow's
// file name from the path.
Run runFromRest(const Json& j) {
  Run r;
  r.ID = number(j, "id");
  r.Number = number(j, "run_number");
  r.Attempt = number(j, "run_attempt");
  r.Workflow = text(j, "name");
  r.Title = text(j, "display_title");
  r.Branch = text(j, "head_branch");
  r.Sha = sha7(text(j, "head_sha"));
  r.Event = text(j, "event");
  r.Status = text(j, "status");
  r.Conclusion = text(j, "conclusion");
  r.CreatedAt = text(j, "created_at");
  r.StartedAt = text(j, "run_started_at");
  r.UpdatedAt = text(j, "updated_at");
  r.URL = text(j, "html_url");
  r.file = workflowFile(text(j, "path"));
  return r;
}

Job jobFromRest(const Json& j) {
  Job job;
  job.ID = number(j, "id");
  job.runID = number(j, "run_id");
  job.Name = text(j, "name");
  job.Status = text(j, "status");
  job.Conclusion = text(j, "conclusion");
  job.StartedAt = text(j, "started_at");
  job.CompletedAt = text(j, "completed_at");
  job.URL = text(j, "html_url");
  // Absent or null steps leave the list empty.
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
    for (const auto& s : *it) {
      Step st;
      st.Number = number(s, "number");
      st.Name = text(s, "name");
      st.Status = text(s, "status");
      st.Conclusion = text(s, "conclusion");
      st.StartedAt = text(s, "started_at");
      st.CompletedAt = text(s, "completed_at");
      job.Steps.push_back(std::move(st));
    }
  }
  auto& run = job.Runner;
  run.Name = text(j, "runner_name");
  run.Group = text(j, "runner_group_name");
  if (auto it = j.find("labels"); it != j.end() && !it->is_null())
    for (const auto& l : *it) run.Labels.push_back(l.get<std::string>());
  // Either the group or the name is enough to tell a hosted runner. With both empty the kind stays
  // unset, as no runner is known yet.
  if (run.Group == "GitHub Actions" || run.Name.starts_with("GitHub Actions ")) run.Kind = "hosted";
  else if (!run.Group.empty() || !run.Name.empty()) run.Kind = "self-hosted";
  // Picks the step to show for a running job: the first in progress, or else the first not
  // completed. With two of four steps completed and the others queued, that is 3 of 4. When all
  // are completed, Now stays unset.
  if (job.Status == "in_progress") {
    const Step* now = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < job.Steps.size() && !now; ++i)
      if (job.Steps[i].Status == "in_progress") now = &job.Steps[at = i];
    for (std::size_t i = 0; i < job.Steps.size() && !now; ++i)
      if (job.Steps[i].Status != "completed") now = &job.Steps[at = i];
    // Uses the position in the list and not the step's own number, so it fits the count beside it.
    if (now) job.Now = StepNow{int64_t(at + 1), now->Name, int64_t(job.Steps.size())};
  }
  return job;
}

}  // namespace internal

// Gives the last max lines and whether earlier ones were dropped. The flag says nothing about
// single lines that were shortened.
std::pair<std::vector<LogLine>, bool> ParseLog(std::string_view in, std::size_t max) {
  std::string text;
  text.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Drops the "\r" only in front of "\n" here; one inside a line stays until the line is cleaned
    // below.
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    text += in[i];
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A log of nothing but line ends gives no lines, where the loop below would make one empty line.
  if (text.empty()) return {{}, false};
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  bool cut = false;
  if (lines.size() > max) {
    // Cuts before the cleaning, so the costly work is done only for lines that are kept.
    lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(max));
    cut = true;
  }
  // Both patterns are static and so compiled once, on the first call that gets this far.
  static const RE2 stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(?:\\.\\d+)?Z ?");
  static const RE2 escape("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::vector<LogLine> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    LogLine l;
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    std::string body;
    // Only a line with two tabs is split, at the first two; later tabs belong to the text. A line
    // with fewer keeps all of its text and has no job or step.
    if (t2 != std::string_view::npos) {
      l.Job = std::string(line.substr(0, t1));
      l.Step = std::string(line.substr(t1 + 1, t2 - t1 - 1));
      body = std::string(line.substr(t2 + 1));
    } else {
      body = std::string(line);
    }
    // Must go before the stamp, whose pattern matches only at the start of the text.
    if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
    RE2::Replace(&body, stamp, "");
    RE2::GlobalReplace(&body, escape, "");
    std::erase(body, '\r');
    // The limit is in bytes. Whole characters are kept while they fit, so none is cut in half:
    // when a three-byte character begins at byte 999, 999 bytes stay. The ellipsis comes on top of
    // the limit.
    if (body.size() > 1000) {
      std::size_t keep = 0;
      while (keep < body.size()) {
        std::size_t step = utf8_step(body, keep);
        if (keep + step > 1000) break;
        keep += step;
      }
      body.resize(keep);
      body += "…";
    }
    l.Text = std::move(body);
    out.push_back(std::move(l));
  }
  return {std::move(out), cut};
}

}  // namespace kelm::actions
