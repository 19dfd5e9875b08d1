// Files and documents handed to workers: read and checked, then kept twice.

#include "kelm/cli/sendfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/orch/questions.hpp"

namespace kelm::cli {
namespace {

constexpr std::size_t kMaxSend = 1 << 20;

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string textOf(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool isDocID(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> readAtMost(int fd, std::size_t limit, const std::string& what) {
  std::string buf(limit, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys(errno, "read " + what));
    if (n == 0) break;
    got += std::size_t(n);
  }
  buf.resize(got);
  return buf;
}

std::pair<bool, Json> getDoc(const state::Agent& agent, const std::string& reference) {
  std::string id = reference;
  if (!isDocID(reference)) {
    Json out;
    auto r = apiDo(agent, "GET", "/api/docs/resolve?target=" + query_escape(reference), nullptr, &out);
    if (r.error || r.status != 200) return {false, Json()};
    id = textOf(out, "id");
    if (id.empty()) return {false, Json()};
  }
  Json d;
  auto r = apiDo(agent, "GET", "/api/docs/" + path_escape(id), nullptr, &d);
  if (r.error || r.status != 200 || textOf(d, "id") != id) return {false, Json()};
  return {true, d};
}

SendFile readSendFile(const state::Agent& agent, const std::string& file, bool fileGiven, const std::string& doc,
                      const std::string& title, bool json) {
  Fields none = Json::object();
  if (fileGiven && !doc.empty()) die(json, none, "--file or --doc, not both");
  SendFile sf;
  std::string subject;
  if (fileGiven) {
    if (file == "-") {
      if (::isatty(0)) die(json, none, "--file - reads standard input: cat brief.md | kelm worker send <id> --file -");
      auto in = readAtMost(0, kMaxSend + 1, "standard input");
      if (!in) die(json, none, in.error().message());
      sf.content = std::move(*in);
      subject = "the file";
    } else if (file.empty()) {
      die(json, none, "--file takes a file, or - for standard input");
    } else {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) die(json, none, Error::sys(errno, "stat " + file).message());
      if (!S_ISREG(st.st_mode)) die(json, none, file + " is not a file");
      if (std::size_t(st.st_size) > kMaxSend) die(json, none, "not sent: " + file + " is larger than 1 MB");
      auto r = read_file(file);
      if (!r) die(json, none, r.error().message());
      sf.content = std::move(*r);
      sf.name = baseName(file);
      subject = file;
    }
  } else {
    auto [found, d] = getDoc(agent, doc);
    if (!found) die(json, none, "no document " + quote(doc) + " (kelm doc ls)");
    sf.content = textOf(d, "content");
    sf.doc = textOf(d, "id");
    sf.title = textOf(d, "title");
    subject = "the document";
  }
  if (auto why = docs::Check(sf.content)) {
    if (*why == "empty") die(json, none, "not sent: " + subject + " is empty");
    die(json, none, "not sent: " + subject + " is " + *why);
  }
  if (std::string t = docs::CleanTitle(title); !t.empty()) sf.title = t;
  else if (sf.title.empty()) sf.title = docs::TitleFor(sf.content, sf.name);
  return sf;
}

void SendFile::keep(const state::Agent& agent, const std::string& run, const std::string& fromPane,
                    const std::string& name, bool json) {
  auto copy = orch::WriteSent(run, name, content, std::chrono::system_clock::now());
  if (!copy) die(json, Json::object(), "not sent: keep the copy: " + copy.error().message());
  file = *copy;
  if (!doc.empty()) return;
  Json body = Json::object();
  body["content"] = content;
  body["folder"] = run.empty() ? "briefs" : "briefs/" + run;
  body["name"] = this->name;
  body["paneId"] = fromPane;
  body["source"] = "brief";
  body["title"] = title;
  Json out;
  auto r = apiDo(agent, "POST", "/api/docs", &body, &out);
  if (!r.error && r.status == 201 && !textOf(out, "id").empty()) {
    doc = textOf(out, "id");
    return;
  }
  std::string why = textOf(out, "error");
  if (why.empty()) why = std::to_string(r.status) + " " + (r.error ? r.error->message() : std::string("<nil>"));
  std::fprintf(stderr, "  (not kept as a document: %s; the copy is %s)\n", why.c_str(), file.c_str());
}

std::string SendFile::said() const {
  if (!doc.empty()) return "  doc: " + title;
  if (!file.empty()) return "  copy: " + file;
  return "";
}

}  // namespace kelm::cli
