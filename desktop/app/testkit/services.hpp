#pragma once
// The workspace's services as a view's own tests need them: jobs carried
// back through the test app's loop, a model of their own, the connector
// given (none by default) and nothing opened or sent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace desk_test {

class StubServices final : public varlith::workspace::api::Services {
 public:
  explicit StubServices(ui::test::TestApp& t, varlith::core::Connector c = nullptr)
      : t_(t), connector_(std::move(c)), model_(varlith::workspace::model::make_model(t.app)) {}
  varlith::core::Connector connector_for(const varlith::core::state::SavedTarget&) const override { return connector_; }
  void open(std::string_view, varlith::workspace::api::ItemArgs) override {}
  std::optional<std::pair<varlith::core::state::SavedTarget, std::string>> focused_session() const override {
    return std::nullopt;
  }
  void send_mux_command(std::string, std::optional<varlith::core::json::Value>) override {}
  ui::Poster poster() const override { return t_.exec.poster(); }
  const varlith::workspace::model::Model& model() const override { return model_; }

 private:
  ui::test::TestApp& t_;
  varlith::core::Connector connector_;
  varlith::workspace::model::Model model_;
};

}  // namespace desk_test
