#pragma once
// The CI runs of the repositories this machine's windows work in.

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class CiView : public View {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "runs"; }
  std::string title() const override { return "CI"; }
};

}  // namespace kelm::tui
