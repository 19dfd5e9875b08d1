#pragma once
// The coding agents' plan limits with the usage guard.

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class UsageView : public View {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "plan limits"; }
  std::string title() const override { return "Usage"; }
};

}  // namespace kelm::tui
