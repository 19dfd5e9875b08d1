#pragma once
// The machine's resources over the last ten minutes.

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class TopView : public View {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override { return {}; }
  bool key(App&, const std::string&, const Row*) const override { return false; }
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "last 10 minutes"; }
  std::string title() const override { return "Top"; }
};

}  // namespace kelm::tui
