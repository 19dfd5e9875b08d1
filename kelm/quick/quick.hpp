#pragma once
// The machine's one list of quick prompts, shared by every client: read and
// replaced whole, each change raising a version that a replacement must name.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::quick {

struct Prompt {
  std::string id, title, text, language;
};

struct List {
  int64_t version = 0;
  int64_t updatedAt = 0;
  std::vector<Prompt> prompts;
  std::string by;
};

Json ToJSON(const List& l);

const Error& ErrBadPrompts();  // "bad quick prompts"
const Error& ErrChanged();     // "changed on the machine"

// The checks and normalisation a saved list gets.
Result<std::vector<Prompt>> Clean(std::vector<Prompt> prompts);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  List Get();
  // base < 0 accepts any version. On ErrChanged, current holds the list there.
  Result<List> Put(std::vector<Prompt> prompts, int64_t base, const std::string& by, List* current = nullptr);

 private:
  List read();
  std::string path_;
  std::mutex mu_;
};

class Service final : public httpd::Routes {
 public:
  explicit Service(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void routes(httpd::Table& t) override;
  // GET and PUT /api/quick: the list, and a new one given the version it
  // was changed from.
  void list(httpd::ResponseWriter& w, httpd::Request& r);
  void put(httpd::ResponseWriter& w, httpd::Request& r);
  void versionLevels(nlohmann::json& v) const override { v["quick"] = 1; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace kelm::quick
