#pragma once
// The workspace's services as a view's own tests need them: jobs carried
// back through the test app's loop, a model of their own, the connector
// given (none by default) and nothing opened or sent.

#include <cstdint>
#include <functional>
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

// Services over a model of their own that hand what they are asked to the
// test's hooks (each one unset does nothing); for views whose listeners act
// through the services.
class HookedServices final : public varlith::workspace::api::Services {
 public:
  using SavedTarget = varlith::core::state::SavedTarget;
  explicit HookedServices(ui::App& app) : model_(varlith::workspace::model::make_model(app)) {}
  std::function<void(std::string_view, const varlith::workspace::api::ItemArgs&)> opened;
  std::function<void(const SavedTarget&, const std::string&, std::int64_t)> went;
  std::function<void(const ui::Action&)> ran;
  // The side the window's drop hint names while a row is dragged.
  std::optional<std::uint8_t> side;

  varlith::core::Connector connector_for(const SavedTarget&) const override { return nullptr; }
  void open(std::string_view kind, varlith::workspace::api::ItemArgs args) override {
    if (opened) opened(kind, args);
  }
  std::optional<std::pair<SavedTarget, std::string>> focused_session() const override { return std::nullopt; }
  void send_mux_command(std::string, std::optional<varlith::core::json::Value>) override {}
  ui::Poster poster() const override { return {}; }
  const varlith::workspace::model::Model& model() const override { return model_; }
  void go_to_window(const SavedTarget& machine, const std::string& session, std::int64_t index) override {
    if (went) went(machine, session, index);
  }
  void run_action(const ui::Action& a) override {
    if (ran) ran(a);
  }
  std::optional<std::uint8_t> drop_side() const override { return side; }

 private:
  varlith::workspace::model::Model model_;
};

}  // namespace desk_test
