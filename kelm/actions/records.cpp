#include "kelm/actions/records.hpp"

#include <re2/re2.h>

#include "kelm/base/jsonfields.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::actions {

namespace {

using fields::put;

// A text field: absent or null reads as empty.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}
int64_t number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<int64_t>();
}
std::string sha7(std::string s) { return s.size() > 7 ? s.substr(0, 7) : s; }
// gh prints a time that is not there as the zero time.
std::string listTime(const Json& j, const char* key) {
  std::string t = text(j, key);
  return t.starts_with("0001-01-01") ? std::string() : t;
}

}  // namespace

bool Failed(std::string_view c) { return c == "failure" || c == "timed_out" || c == "startup_failure"; }

Json to_json(const Run& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  put(j, "number", r.Number);
  put(j, "attempt", r.Attempt);
  j["workflow"] = r.Workflow;
  j["title"] = r.Title;
  put(j, "branch", r.Branch);
  put(j, "sha", r.Sha);
  put(j, "event", r.Event);
  j["status"] = r.Status;
  put(j, "conclusion", r.Conclusion);
  put(j, "createdAt", r.CreatedAt);
  put(j, "startedAt", r.StartedAt);
  put(j, "updatedAt", r.UpdatedAt);
  put(j, "url", r.URL);
  return j;
}

Json to_json(const Step& s) {
  Json j = Json::object();
  j["number"] = s.Number;
  j["name"] = s.Name;
  j["status"] = s.Status;
  put(j, "conclusion", s.Conclusion);
  put(j, "startedAt", s.StartedAt);
  put(j, "completedAt", s.CompletedAt);
  return j;
}

Json to_json(const RunnerInfo& r) {
  return Json{{"kind", r.Kind}, {"name", r.Name}, {"group", r.Group}, {"labels", r.Labels}};
}

Json to_json(const Job& job) {
  Json j = Json::object();
  j["id"] = job.ID;
  j["name"] = job.Name;
  j["status"] = job.Status;
  put(j, "conclusion", job.Conclusion);
  put(j, "startedAt", job.StartedAt);
  put(j, "completedAt", job.CompletedAt);
  put(j, "url", job.URL);
  j["steps"] = Json::array();
  for (const auto& s : job.Steps) j["steps"].push_back(to_json(s));
  j["runner"] = to_json(job.Runner);
  if (job.Now) j["step"] = Json{{"number", job.Now->Number}, {"name", job.Now->Name}, {"of", job.Now->Of}};
  return j;
}

Json to_json(const RunDetail& d) {
  Json j = to_json(d.run);
  j["jobs"] = Json::array();
  for (const auto& job : d.Jobs) j["jobs"].push_back(to_json(job));
  return j;
}

Json to_json(const LogLine& l) { return Json{{"job", l.Job}, {"step", l.Step}, {"text", l.Text}}; }

std::string workflowFile(std::string_view path) {
  path = path.substr(0, path.find('@'));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace internal {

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
  if (run.Group == "GitHub Actions" || run.Name.starts_with("GitHub Actions ")) run.Kind = "hosted";
  else if (!run.Group.empty() || !run.Name.empty()) run.Kind = "self-hosted";
  if (job.Status == "in_progress") {
    const Step* now = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < job.Steps.size() && !now; ++i)
      if (job.Steps[i].Status == "in_progress") now = &job.Steps[at = i];
    for (std::size_t i = 0; i < job.Steps.size() && !now; ++i)
      if (job.Steps[i].Status != "completed") now = &job.Steps[at = i];
    if (now) job.Now = StepNow{int64_t(at + 1), now->Name, int64_t(job.Steps.size())};
  }
  return job;
}

}  // namespace internal

std::pair<std::vector<LogLine>, bool> ParseLog(std::string_view in, std::size_t max) {
  std::string text;
  text.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    text += in[i];
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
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
    lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(max));
    cut = true;
  }
  static const RE2 stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(?:\\.\\d+)?Z ?");
  static const RE2 escape("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::vector<LogLine> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    LogLine l;
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    std::string body;
    if (t2 != std::string_view::npos) {
      l.Job = std::string(line.substr(0, t1));
      l.Step = std::string(line.substr(t1 + 1, t2 - t1 - 1));
      body = std::string(line.substr(t2 + 1));
    } else {
      body = std::string(line);
    }
    if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
    RE2::Replace(&body, stamp, "");
    RE2::GlobalReplace(&body, escape, "");
    std::erase(body, '\r');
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
